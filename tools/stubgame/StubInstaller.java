// A stand-in for NeoForge's installer: "java -jar installer.jar
// --install-client <folder>" writes the loader's profile and client jar into
// <folder> as the real one does, taking both from its own jar. What it does
// is set by the jar's stub-installer.properties:
//   version  the NeoForge version it installs
//   mode     ok | ok-exit-1 (files written, exit code 1) | fail (exit 3, no
//            files) | exit-0-no-files | hang
//   lines    how many output lines to print first (default 3)
// Every run appends one line to <folder>/stub-installer-runs.txt, so tests
// can count runs.
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Properties;

public final class StubInstaller {
  private static byte[] resource(String name) throws Exception {
    try (InputStream in = StubInstaller.class.getResourceAsStream("/" + name)) {
      if (in == null) throw new IllegalStateException("missing resource " + name);
      return in.readAllBytes();
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !args[0].equals("--install-client")) {
      System.err.println("usage: --install-client <folder>");
      System.exit(2);
    }
    Path root = Path.of(args[1]);
    Properties props = new Properties();
    props.load(new java.io.ByteArrayInputStream(resource("stub-installer.properties")));
    String version = props.getProperty("version");
    String mode = props.getProperty("mode", "ok");
    int lines = Integer.parseInt(props.getProperty("lines", "3"));

    Files.createDirectories(root);
    Files.writeString(root.resolve("stub-installer-runs.txt"), mode + "\n", StandardCharsets.UTF_8,
        StandardOpenOption.CREATE, StandardOpenOption.APPEND);

    for (int i = 1; i <= lines; i++) System.out.println("installer step " + i);
    System.err.println("installer note on stderr");

    if (!Files.exists(root.resolve("launcher_profiles.json"))) {
      System.out.println("There is no minecraft launcher profile in " + root);
      System.exit(1);
    }
    switch (mode) {
      case "hang":
        System.out.flush();
        Thread.sleep(Long.MAX_VALUE);
        return;
      case "fail":
        System.out.println("installation failed");
        System.exit(3);
        return;
      case "exit-0-no-files":
        System.exit(0);
        return;
      default:
        break;
    }
    String name = "neoforge-" + version;
    Path profile = root.resolve("versions").resolve(name).resolve(name + ".json");
    Files.createDirectories(profile.getParent());
    Files.write(profile, resource("version.json"));
    Path client = root.resolve("libraries/net/neoforged/neoforge").resolve(version).resolve(name + "-client.jar");
    Files.createDirectories(client.getParent());
    Files.write(client, resource("client.jar"));
    System.out.println("installed " + name);
    System.exit(mode.equals("ok-exit-1") ? 1 : 0);
  }
}
