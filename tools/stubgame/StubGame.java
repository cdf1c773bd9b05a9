// A tiny stand-in for the game: prints how it was started and the render
// thread's backend line a real client prints once its window is up, then
// behaves as its system properties say, so launch tests and the demo can run
// a real JVM.
//   stubgame.runMillis  how long to stay running (default 0)
//   stubgame.exitCode   the exit code (default 0)
//   stubgame.crash      when "true", writes crash-reports/crash-stub-client.txt
//                       in the working folder and exits with code 255
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

public final class StubGame {
  public static void main(String[] args) throws Exception {
    System.out.println("stub game started with " + args.length + " arguments");
    for (String a : args) System.out.println("arg: " + a);
    System.out.println("classpath: " + System.getProperty("java.class.path"));
    System.out.println("[Render thread/INFO]: Backend library: LWJGL version 3.3.3 stub");
    System.out.flush();
    long run = Long.parseLong(System.getProperty("stubgame.runMillis", "0"));
    if (run > 0) Thread.sleep(run);
    if (Boolean.parseBoolean(System.getProperty("stubgame.crash", "false"))) {
      Path dir = Path.of("crash-reports");
      Files.createDirectories(dir);
      Files.writeString(dir.resolve("crash-stub-client.txt"),
          "---- Minecraft Crash Report ----\nDescription: Stub crash\n\njava.lang.IllegalStateException: stub\n",
          StandardCharsets.UTF_8);
      System.err.println("stub game crashed");
      System.exit(255);
    }
    System.exit(Integer.parseInt(System.getProperty("stubgame.exitCode", "0")));
  }
}
