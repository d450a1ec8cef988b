package tarvo.measurements.nio.probe;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;

/**
 * Ctrl-C as ping answers it: the first one stops the measurement and lets the summary be
 * printed, a second one ends the process at once. A shutdown hook cannot do this: while
 * hooks run, the VM ignores further signals, so the second Ctrl-C would wait for the first.
 */
final class CtrlC {
    /** What a shell reports for a process ended by SIGINT. */
    static final int EXIT_SECOND = 130;

    private volatile boolean pressed;
    private volatile Runnable onFirst;

    /**
     * Catches SIGINT through sun.misc.Signal, the supported way (module jdk.unsupported);
     * reached by reflection, since javac warns about it on every build. Without it
     * Ctrl-C ends the VM as usual, and false is returned.
     */
    boolean install() {
        try {
            Class<?> signal = Class.forName("sun.misc.Signal");
            Class<?> handler = Class.forName("sun.misc.SignalHandler");
            InvocationHandler call = (proxy, method, arguments) -> dispatch(proxy, method, arguments);
            Object ours = Proxy.newProxyInstance(CtrlC.class.getClassLoader(), new Class<?>[] {handler}, call);
            Object interrupt = signal.getConstructor(String.class).newInstance("INT");
            signal.getMethod("handle", signal, handler).invoke(null, interrupt, ours);
            return true;
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            return false;
        }
    }

    private Object dispatch(Object proxy, Method method, Object[] arguments) {
        switch (method.getName()) {
            case "handle" -> press();
            case "equals" -> {
                return proxy == arguments[0];
            }
            case "hashCode" -> {
                return System.identityHashCode(proxy);
            }
            case "toString" -> {
                return "probe Ctrl-C handler";
            }
            default -> {
            }
        }
        return null;
    }

    /** Runs on a thread of the VM's signal dispatch. */
    void press() {
        if (pressed) Runtime.getRuntime().halt(EXIT_SECOND);
        pressed = true;
        Runnable action = onFirst;
        if (action != null) action.run();
    }

    /**
     * The action of the first Ctrl-C; run at once when Ctrl-C came before it was set. It
     * may run twice when the two meet, so it must not mind.
     */
    void onFirst(Runnable action) {
        onFirst = action;
        if (pressed) action.run();
    }

    boolean wasPressed() {
        return pressed;
    }
}
