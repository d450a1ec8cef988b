package tarvonio.fixtures;

/** A stack-like object without log(String, String). */
public class NoLogObject {
    public void log(String message) {
    }
}
