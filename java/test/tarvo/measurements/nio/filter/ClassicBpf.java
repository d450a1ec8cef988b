package tarvo.measurements.nio.filter;

/**
 * A reference interpreter of classic BPF as the Linux kernel checks and runs it: a program
 * the kernel would refuse raises IllegalArgumentException, and a load past the end of the
 * frame ends the run with 0, as in the kernel.
 */
final class ClassicBpf {
    private static final int MEMORY_WORDS = 16;
    private static final int MAX_INSTRUCTIONS = 4096;

    private ClassicBpf() {
    }

    /** The number of frame bytes the program keeps: 0 drops the frame. */
    static long run(int[][] program, byte[] frame) {
        check(program);
        int a = 0;
        int x = 0;
        int[] memory = new int[MEMORY_WORDS];
        for (int pc = 0; pc < program.length; pc++) {
            int code = program[pc][0];
            int jt = program[pc][1];
            int jf = program[pc][2];
            int k = program[pc][3];
            int operand = (code & 0x08) != 0 ? x : k;
            switch (code & 0x07) {
                case 0x00: // LD
                case 0x01: { // LDX
                    Integer value = load(code, k, x, frame, memory);
                    if (value == null) return 0;
                    if ((code & 0x07) == 0x00) a = value; else x = value;
                    break;
                }
                case 0x02: memory[k] = a; break; // ST
                case 0x03: memory[k] = x; break; // STX
                case 0x04: { // ALU
                    switch (code & 0xF0) {
                        case 0x00: a += operand; break;
                        case 0x10: a -= operand; break;
                        case 0x20: a *= operand; break;
                        case 0x30:
                            if (operand == 0) return 0;
                            a = Integer.divideUnsigned(a, operand);
                            break;
                        case 0x40: a |= operand; break;
                        case 0x50: a &= operand; break;
                        case 0x60: a = operand >= 32 ? 0 : a << operand; break;
                        case 0x70: a = operand >= 32 ? 0 : a >>> operand; break;
                        case 0x80: a = -a; break;
                        case 0x90:
                            if (operand == 0) return 0;
                            a = Integer.remainderUnsigned(a, operand);
                            break;
                        case 0xA0: a ^= operand; break;
                        default: throw new AssertionError("checked");
                    }
                    break;
                }
                case 0x05: { // JMP
                    boolean taken;
                    switch (code & 0xF0) {
                        case 0x00: pc += k; continue;
                        case 0x10: taken = a == operand; break;
                        case 0x20: taken = Integer.compareUnsigned(a, operand) > 0; break;
                        case 0x30: taken = Integer.compareUnsigned(a, operand) >= 0; break;
                        case 0x40: taken = (a & operand) != 0; break;
                        default: throw new AssertionError("checked");
                    }
                    pc += taken ? jt : jf;
                    break;
                }
                case 0x06: { // RET
                    int value = (code & 0x18) == 0x10 ? a : (code & 0x18) == 0x08 ? x : k;
                    return value & 0xFFFFFFFFL;
                }
                case 0x07: // MISC
                    if ((code & 0xF8) == 0x00) x = a; else a = x;
                    break;
                default: throw new AssertionError("checked");
            }
        }
        throw new AssertionError("checked: the last instruction returns");
    }

    private static Integer load(int code, int k, int x, byte[] frame, int[] memory) {
        int mode = code & 0xE0;
        int size = code & 0x18;
        switch (mode) {
            case 0x00: return k; // IMM
            case 0x60: return memory[k]; // MEM
            case 0x80: return frame.length; // LEN
            case 0xA0: { // MSH: X = 4 * (frame[k] & 0x0F)
                if (k < 0 || k >= frame.length) return null;
                return (frame[k] & 0x0F) * 4;
            }
            default: break;
        }
        long at = mode == 0x40 ? (x & 0xFFFFFFFFL) + (k & 0xFFFFFFFFL) : k & 0xFFFFFFFFL;
        int bytes = size == 0x00 ? 4 : size == 0x08 ? 2 : 1;
        if (at + bytes > frame.length) return null;
        int value = 0;
        for (int i = 0; i < bytes; i++) value = value << 8 | (frame[(int) at + i] & 0xFF);
        return value;
    }

    /** The kernel's acceptance test of a program. */
    static void check(int[][] program) {
        if (program == null || program.length == 0 || program.length > MAX_INSTRUCTIONS) {
            throw new IllegalArgumentException("program of no or too many instructions");
        }
        for (int pc = 0; pc < program.length; pc++) {
            int[] row = program[pc];
            if (row == null || row.length != 4) throw new IllegalArgumentException(pc + ": not four ints");
            int code = row[0];
            int jt = row[1];
            int jf = row[2];
            int k = row[3];
            if (code < 0 || code > 0xFFFF || jt < 0 || jt > 255 || jf < 0 || jf > 255) {
                throw new IllegalArgumentException(pc + ": field out of range");
            }
            if (!known(code)) throw new IllegalArgumentException(pc + ": unknown code 0x" + Integer.toHexString(code));
            int kind = code & 0x07;
            if ((kind == 0x02 || kind == 0x03 || ((kind == 0x00 || kind == 0x01) && (code & 0xE0) == 0x60))
                    && (k < 0 || k >= MEMORY_WORDS)) {
                throw new IllegalArgumentException(pc + ": scratch word out of range");
            }
            if (kind == 0x04 && (code & 0x08) == 0 && ((code & 0xF0) == 0x30 || (code & 0xF0) == 0x90) && k == 0) {
                throw new IllegalArgumentException(pc + ": division by constant 0");
            }
            if (kind == 0x05) {
                long reach = (code & 0xF0) == 0x00 ? k & 0xFFFFFFFFL : Math.max(jt, jf);
                if (pc + 1 + reach >= program.length) throw new IllegalArgumentException(pc + ": jump out of the program");
            }
        }
        if ((program[program.length - 1][0] & 0x07) != 0x06) {
            throw new IllegalArgumentException("the last instruction does not return");
        }
    }

    private static boolean known(int code) {
        int kind = code & 0x07;
        switch (kind) {
            case 0x00: { // LD: W/H/B with ABS or IND, W with IMM, MEM or LEN
                int mode = code & 0xE0;
                int size = code & 0x18;
                if ((code & ~0xFF) != 0 || (code & 0x18) == 0x18) return false;
                if (mode == 0x20 || mode == 0x40) return true;
                return size == 0x00 && (mode == 0x00 || mode == 0x60 || mode == 0x80);
            }
            case 0x01: // LDX: W with IMM, MEM or LEN; B with MSH
                return code == 0x01 || code == 0x61 || code == 0x81 || code == 0xB1;
            case 0x02:
            case 0x03: return code == kind;
            case 0x04: {
                int op = code & 0xF0;
                if ((code & ~0xF8) != 0x04 || op > 0xA0) return false;
                return op != 0x80 || (code & 0x08) == 0;
            }
            case 0x05: {
                int op = code & 0xF0;
                if ((code & ~0xF8) != 0x05 || op > 0x40) return false;
                return op != 0x00 || (code & 0x08) == 0;
            }
            case 0x06: return code == 0x06 || code == 0x16;
            case 0x07: return code == 0x07 || code == 0x87;
            default: return false;
        }
    }
}
