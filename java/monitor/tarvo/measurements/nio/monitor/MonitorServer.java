package tarvo.measurements.nio.monitor;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * The monitor's HTTP side on the JDK's own server. Every path it answers is registered in
 * {@link #routes}; requests are served one at a time on one thread.
 */
final class MonitorServer {
    private final HttpServer server;
    private final ExecutorService thread = Executors.newSingleThreadExecutor(task -> {
        Thread t = new Thread(task, "monitor-http");
        t.setDaemon(true);
        return t;
    });

    /** What the pages show: the metrics text, whether every run goes on, a latency picture by its query. */
    record Pages(Supplier<MetricsPage.Body> metrics, Supplier<Boolean> healthy, Function<String, PlotPage.Reply> plot) {
    }

    MonitorServer(InetSocketAddress listen, Pages pages) throws IOException {
        server = HttpServer.create(listen, 64);
        server.setExecutor(thread);
        routes(pages);
        server.start();
    }

    /** The one place paths are registered. */
    private void routes(Pages pages) {
        route("/metrics", exchange -> {
            MetricsPage.Body body = pages.metrics().get();
            reply(exchange, 200, Exposition.CONTENT_TYPE, body.bytes(), body.length());
        });
        route("/-/healthy", exchange -> {
            boolean healthy = pages.healthy().get();
            reply(exchange, healthy ? 200 : 503, "text/plain; charset=utf-8",
                    healthy ? "tarvonio monitor is healthy.\n" : "a run has ended.\n");
        });
        route("/plot", exchange -> {
            PlotPage.Reply page = pages.plot().apply(exchange.getRequestURI().getRawQuery());
            reply(exchange, page.status(), page.type(), page.body());
        });
        route("/", exchange -> reply(exchange, 200, "text/html; charset=utf-8",
                "<html><head><title>tarvonio monitor</title></head><body><h1>tarvonio monitor</h1>"
                        + "<p><a href=\"/metrics\">Metrics</a></p><p><a href=\"/plot\">Latency pictures</a></p></body></html>\n"));
    }

    /** Serves GET (and HEAD) of exactly this path; any other path under it is not found. */
    private void route(String path, HttpHandler handler) {
        server.createContext(path, exchange -> {
            try (exchange) {
                if (!exchange.getRequestURI().getPath().equals(path)) {
                    reply(exchange, 404, "text/plain; charset=utf-8", "not found\n");
                } else if (!exchange.getRequestMethod().equals("GET") && !exchange.getRequestMethod().equals("HEAD")) {
                    exchange.getResponseHeaders().set("Allow", "GET, HEAD");
                    reply(exchange, 405, "text/plain; charset=utf-8", "GET only\n");
                } else {
                    handler.handle(exchange);
                }
            } catch (IOException | RuntimeException e) {
                // A client gone mid-reply; the next scrape is answered as ever.
            }
        });
    }

    static void reply(HttpExchange exchange, int status, String type, String body) throws IOException {
        byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
        reply(exchange, status, type, bytes, bytes.length);
    }

    static void reply(HttpExchange exchange, int status, String type, byte[] bytes, int length) throws IOException {
        exchange.getResponseHeaders().set("Content-Type", type);
        boolean head = exchange.getRequestMethod().equals("HEAD");
        exchange.sendResponseHeaders(status, head ? -1 : length);
        if (!head) {
            try (OutputStream out = exchange.getResponseBody()) {
                out.write(bytes, 0, length);
            }
        }
    }

    InetSocketAddress address() {
        return server.getAddress();
    }

    void stop() {
        server.stop(0);
        thread.shutdownNow();
    }
}
