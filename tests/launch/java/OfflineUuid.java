// Prints the offline player UUID the game derives for each line of a UTF-8
// file, the way the game itself does it.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.UUID;

public class OfflineUuid {
  public static void main(String[] args) throws Exception {
    String text = Files.readString(Path.of(args[0]), StandardCharsets.UTF_8);
    if (text.endsWith("\n")) text = text.substring(0, text.length() - 1);
    for (String name : text.split("\n", -1)) {
      System.out.println(UUID.nameUUIDFromBytes(("OfflinePlayer:" + name).getBytes(StandardCharsets.UTF_8)));
    }
  }
}
