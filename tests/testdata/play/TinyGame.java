// A stand-in for the game: prints what it is told, writes the files a
// crashing game leaves behind, runs for a while and exits with a code.
import java.io.File;
import java.io.FileWriter;

public class TinyGame {
  public static void main(String[] args) throws Exception {
    int code = 0;
    long runMs = 0;
    String crashReport = null;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--quickPlayMultiplayer": System.out.println("joining " + args[++i]); break;
        case "--username": System.out.println("player " + args[++i]); break;
        case "--lines": {
          int n = Integer.parseInt(args[++i]);
          for (int k = 1; k <= n; k++) System.out.println("line " + k);
          break;
        }
        case "--stderr": System.err.println(args[++i]); break;
        case "--window": System.out.println("[Render thread/INFO]: Backend library: LWJGL version 3.3.3"); break;
        case "--run-ms": runMs = Long.parseLong(args[++i]); break;
        case "--exit": code = Integer.parseInt(args[++i]); break;
        case "--crash-report": crashReport = args[++i]; break;
        default: break;
      }
    }
    System.out.flush();
    Thread.sleep(runMs);
    if (crashReport != null) {
      new File("crash-reports").mkdirs();
      try (FileWriter w = new FileWriter("crash-reports/crash-2024-01-01_00.00.00-client.txt")) {
        w.write("---- Minecraft Crash Report ----\n\nDescription: " + crashReport + "\n\n-- System Details --\nJava: 17\n");
      }
    }
    System.exit(code);
  }
}
