import java.awt.image.BufferedImage;
import java.io.File;
import java.util.HashSet;
import java.util.Set;
import javax.imageio.ImageIO;

/**
 * Whether a PNG that rsvg-convert rendered from a latency picture is the size expected and no
 * blank page, as the probe's picture tests read theirs: java PictureCheck.java FILE WIDTH HEIGHT
 */
public class PictureCheck {
    public static void main(String[] args) throws Exception {
        BufferedImage image = ImageIO.read(new File(args[0]));
        if (image == null) fail("no PNG in " + args[0]);
        int width = Integer.parseInt(args[1]);
        int height = Integer.parseInt(args[2]);
        if (image.getWidth() != width || image.getHeight() != height) {
            fail(image.getWidth() + "x" + image.getHeight() + ", not " + width + "x" + height);
        }
        Set<Integer> colours = new HashSet<>();
        int dark = 0;
        int green = 0;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                int rgb = image.getRGB(x, y) & 0xffffff;
                colours.add(rgb);
                int r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
                if (r + g + b < 150) dark++;
                // The median's colour without loss, #1a9e00, above the legend (56 rows at the foot).
                if (y < height - 56 && Math.abs(r - 0x1a) + Math.abs(g - 0x9e) + Math.abs(b) <= 40) green++;
            }
        }
        if (colours.size() < 30) fail("only " + colours.size() + " colours: a blank picture");
        if (dark < 500) fail("only " + dark + " dark pixels: no text or axes");
        System.out.println("the picture: " + width + "x" + height + ", " + colours.size() + " colours, " + dark
                + " dark pixels, " + green + " of the median's green above the legend");
        if (green < 20) fail("only " + green + " pixels of the median's green: no median drawn");
    }

    private static void fail(String why) {
        System.out.println(why);
        System.exit(1);
    }
}
