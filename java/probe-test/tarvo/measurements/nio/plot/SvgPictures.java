package tarvo.measurements.nio.plot;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

/** What the plot tests read back from a picture: its XML, and its pixels as rsvg-convert renders them. */
public final class SvgPictures {
    private SvgPictures() {
    }

    /** The document parsed by the JDK's own parser: any text not escaped fails here. */
    public static Document parse(String svg) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        return factory.newDocumentBuilder().parse(new ByteArrayInputStream(svg.getBytes(StandardCharsets.UTF_8)));
    }

    /** The elements of a tag whose class is the one given. */
    public static List<Element> elements(Document document, String tag, String kind) {
        List<Element> found = new ArrayList<>();
        NodeList nodes = document.getElementsByTagNameNS("http://www.w3.org/2000/svg", tag);
        for (int i = 0; i < nodes.getLength(); i++) {
            Element element = (Element) nodes.item(i);
            if (element.getAttribute("class").equals(kind)) found.add(element);
        }
        return found;
    }

    /** The picture rendered to PNG by Debian's rsvg-convert (librsvg2-bin) and read back. */
    public static BufferedImage render(Path svg) throws Exception {
        Path png = Files.createTempFile("plot", ".png");
        try {
            Process rsvg;
            try {
                rsvg = new ProcessBuilder("rsvg-convert", "-o", png.toString(), svg.toString()).redirectErrorStream(true)
                        .start();
            } catch (IOException e) {
                throw new AssertionError("rsvg-convert is missing: scripts/install-deps linux installs librsvg2-bin", e);
            }
            String output = new String(rsvg.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(rsvg.waitFor(60, TimeUnit.SECONDS), "rsvg-convert did not finish");
            assertEquals(0, rsvg.exitValue(), "rsvg-convert: " + output);
            BufferedImage image = ImageIO.read(png.toFile());
            assertTrue(image != null, "rsvg-convert wrote no PNG");
            return image;
        } finally {
            Files.deleteIfExists(png);
        }
    }

    /** Checks a rendering has the size expected and is no blank page: many colours, dark text. */
    public static void assertDrawn(BufferedImage image, int width, int height) {
        assertEquals(width, image.getWidth(), "width");
        assertEquals(height, image.getHeight(), "height");
        Set<Integer> colours = new HashSet<>();
        int dark = 0;
        for (int y = 0; y < image.getHeight(); y++) {
            for (int x = 0; x < image.getWidth(); x++) {
                int rgb = image.getRGB(x, y) & 0xffffff;
                colours.add(rgb);
                if (((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff) < 150) dark++;
            }
        }
        assertTrue(colours.size() >= 30, "only " + colours.size() + " colours: a blank picture");
        assertTrue(dark >= 500, "only " + dark + " dark pixels: no text or axes");
    }

    /** How many pixels in the rows given are within a small distance of a colour (#rrggbb). */
    public static int near(BufferedImage image, String colour, int fromRow, int toRow) {
        int wanted = Integer.parseInt(colour.substring(1), 16);
        int count = 0;
        for (int y = fromRow; y < Math.min(toRow, image.getHeight()); y++) {
            for (int x = 0; x < image.getWidth(); x++) {
                int rgb = image.getRGB(x, y);
                int distance = Math.abs(((rgb >> 16) & 0xff) - ((wanted >> 16) & 0xff))
                        + Math.abs(((rgb >> 8) & 0xff) - ((wanted >> 8) & 0xff)) + Math.abs((rgb & 0xff) - (wanted & 0xff));
                if (distance <= 40) count++;
            }
        }
        return count;
    }
}
