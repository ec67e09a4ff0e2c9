// Generate.java: writes what both builds take from the protocol's tables: the library's headers and the server's classes.
//
//   java Generate.java PROTOCOL_DIR [--public DIR] [--internal DIR] [--java DIR]
//
// reads codes.tsv, types.tsv and shapes.tsv in PROTOCOL_DIR, checks them
// against each other, and writes
//   --public    peloNativeBridgeStatus.h, the status codes of the public header
//   --internal  runtime/bridge_codes.h, runtime/bridge_types.h, runtime/bridge_shapes.h
//   --java      pelo/nativebridge/BridgeStatus.java, pelo/nativebridge/wire/RequestCodes.java and JavaTypeRows.java
// touching a file only when its text changes, so a build that runs this on
// every configure rebuilds nothing.  A row it cannot take stops it with
// "FILE:LINE: what is wrong" on standard error and exit status 1, before
// anything is written.
//
// A single-file program for the JDK's source launcher: both builds have a
// JDK already, Maven to build the server and CMake to build the server's
// jar, and neither needs a regex of its own to read the tables.

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;

public final class Generate {
    /** A row the tables may not have: where it is and what is wrong with it. */
    static final class Refusal extends Exception {
        private static final long serialVersionUID = 1L;

        Refusal(String where, String what) {
            super(where + ": " + what);
        }
    }

    /** One line of a table, split at its runs of tabs. */
    record Row(String where, List<String> fields) {
        String get(int i) {
            return fields.get(i);
        }
    }

    record Status(String name, int code, String pattern, String text, String older) {}

    record Request(boolean toJava, String name, int code, int family, String text, String where) {}

    /** A primitive has a wire width; the object row's wire form is a name; void has none. */
    record Type(String kind, String name, char letter, String java, String box, String cType, String wire,
                String about) {
        boolean isPrimitive() {
            return !wire.equals("name") && !wire.equals("-");
        }

        int width() {
            return isPrimitive() ? Integer.parseInt(wire) : 0;
        }
    }

    record Part(String form, String label) {}

    record Shape(String name, List<Part> request, List<Part> response) {}

    private static final Pattern NAME = Pattern.compile("[A-Z][A-Z0-9_]*");
    private static final Pattern TYPE_NAME = Pattern.compile("[A-Z][a-z]*");
    private static final Pattern NUMBER = Pattern.compile("0|[1-9][0-9]{0,8}");
    private static final Pattern JAVA_CLASS = Pattern.compile("[A-Z][A-Za-z]*");
    private static final Pattern C_TYPE = Pattern.compile("[a-z][a-z0-9_]*( [a-z][a-z0-9_]*)?\\*?");
    private static final Pattern LABEL = Pattern.compile("[a-z][a-z0-9]*");
    private static final Set<String> FORMS =
        Set.of("u8", "u16", "i32", "utf", "bin", "name", "value", "values", "arguments", "tagged", "result");

    final List<Status> statuses = new ArrayList<>();
    final List<Request> toJava = new ArrayList<>();
    final List<Request> toNative = new ArrayList<>();
    final List<Type> types = new ArrayList<>();
    final Map<String, Shape> shapes = new LinkedHashMap<>();

    public static void main(String[] args) {
        try {
            run(args);
        } catch (Refusal refusal) {
            System.err.println(refusal.getMessage());
            System.exit(1);
        } catch (IOException | UncheckedIOException e) {
            System.err.println("Generate.java: " + e);
            System.exit(1);
        }
    }

    static void run(String[] args) throws Refusal, IOException {
        if (args.length < 1 || args.length % 2 != 1) {
            throw new Refusal("Generate.java", "usage: java Generate.java PROTOCOL_DIR [--public DIR] [--internal DIR] [--java DIR]");
        }
        Path in = Path.of(args[0]);
        Map<String, Path> outs = new HashMap<>();
        for (int i = 1; i < args.length; i += 2) {
            if (!Set.of("--public", "--internal", "--java").contains(args[i])) {
                throw new Refusal("Generate.java", "no option is called " + args[i]);
            }
            outs.put(args[i], Path.of(args[i + 1]));
        }
        Generate tables = new Generate();
        tables.readCodes(in.resolve("codes.tsv"));
        tables.readTypes(in.resolve("types.tsv"));
        tables.checkFamilies();
        tables.readShapes(in.resolve("shapes.tsv"));
        // Everything is checked before the first file is written.
        Map<Path, String> files = new LinkedHashMap<>();
        if (outs.containsKey("--public")) {
            files.put(outs.get("--public").resolve("peloNativeBridgeStatus.h"), tables.publicStatusHeader());
        }
        if (outs.containsKey("--internal")) {
            Path runtime = outs.get("--internal").resolve("runtime");
            files.put(runtime.resolve("bridge_codes.h"), tables.codesHeader());
            files.put(runtime.resolve("bridge_types.h"), tables.typesHeader());
            files.put(runtime.resolve("bridge_shapes.h"), tables.shapesHeader());
        }
        if (outs.containsKey("--java")) {
            Path pkg = outs.get("--java").resolve("pelo").resolve("nativebridge");
            files.put(pkg.resolve("BridgeStatus.java"), tables.bridgeStatusClass());
            files.put(pkg.resolve("wire").resolve("RequestCodes.java"), tables.requestCodesClass());
            files.put(pkg.resolve("wire").resolve("JavaTypeRows.java"), tables.javaTypeRowsClass());
        }
        for (Map.Entry<Path, String> file : files.entrySet()) {
            writeIfChanged(file.getKey(), file.getValue());
        }
    }

    static void writeIfChanged(Path path, String text) throws IOException {
        if (Files.exists(path) && Files.readString(path, StandardCharsets.UTF_8).equals(text)) {
            return;
        }
        Files.createDirectories(path.toAbsolutePath().getParent());
        Files.writeString(path, text, StandardCharsets.UTF_8);
    }

    // ---- reading

    static List<Row> rowsOf(Path table) throws Refusal, IOException {
        if (!Files.isRegularFile(table)) {
            throw new Refusal(table.toString(), "no such table");
        }
        List<Row> rows = new ArrayList<>();
        List<String> lines = Files.readAllLines(table, StandardCharsets.UTF_8);
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            String where = table + ":" + (i + 1);
            if (line.isBlank() || line.stripLeading().startsWith("#")) {
                continue;
            }
            for (char c : line.toCharArray()) {
                if (c < ' ' && c != '\t') {
                    throw new Refusal(where, "a control character (code " + (int) c + ")");
                }
            }
            if (line.contains("*/")) {
                throw new Refusal(where, "\"*/\" would end the comment it is copied into");
            }
            List<String> fields = new ArrayList<>();
            for (String field : line.split("\t+", -1)) {
                fields.add(field);
            }
            if (fields.get(0).isEmpty() || fields.get(fields.size() - 1).isEmpty()) {
                throw new Refusal(where, "a row begins and ends with a field, not a tab");
            }
            for (String field : fields) {
                if (!field.equals(field.strip())) {
                    throw new Refusal(where, "\"" + field + "\" begins or ends with a space");
                }
            }
            rows.add(new Row(where, fields));
        }
        return rows;
    }

    static void expectFields(Row row, int count, String what) throws Refusal {
        if (row.fields().size() != count) {
            throw new Refusal(row.where(), what + " has " + count + " fields, not " + row.fields().size());
        }
    }

    static int number(Row row, String field, String what) throws Refusal {
        if (!NUMBER.matcher(field).matches()) {
            throw new Refusal(row.where(), "\"" + field + "\" is no " + what);
        }
        return Integer.parseInt(field);
    }

    void readCodes(Path table) throws Refusal, IOException {
        Set<String> names = new HashSet<>();
        Map<Boolean, Set<Integer>> taken = Map.of(true, new HashSet<>(), false, new HashSet<>());
        for (Row row : rowsOf(table)) {
            String kind = row.get(0);
            String name;
            if (kind.equals("status")) {
                expectFields(row, 6, "a status row");
                name = row.get(1);
                int code = number(row, row.get(2), "code");
                String pattern = row.get(3);
                String text = row.get(4);
                String older = row.get(5);
                checkName(row, name, names);
                if (!statuses.isEmpty() && code <= statuses.get(statuses.size() - 1).code()) {
                    // The library's pattern table is searched in code order.
                    throw new Refusal(row.where(), "status " + code + " comes after " + statuses.get(statuses.size() - 1).code());
                }
                if (text.contains("\"")) {
                    throw new Refusal(row.where(), "a double quote in the text");
                }
                if (!older.equals("-")) {
                    checkName(row, older, names);
                }
                statuses.add(new Status(name, code, pattern, text, older));
            } else if (kind.equals("to-java") || kind.equals("to-native")) {
                expectFields(row, 5, "a request row");
                name = row.get(1);
                int code = number(row, row.get(2), "code");
                int family = number(row, row.get(3), "family size");
                String text = row.get(4);
                checkName(row, name, names);
                if (family < 1) {
                    throw new Refusal(row.where(), "a family of " + family + " codes");
                }
                if (code + family - 1 > 65535) {
                    throw new Refusal(row.where(), "request codes go to 65535");
                }
                if (text.contains("\"")) {
                    throw new Refusal(row.where(), "a double quote in the text");
                }
                int placeholders = text.split("%", -1).length - 1;
                if (family > 1 ? placeholders != 1 || !text.contains("%s") : placeholders != 0) {
                    throw new Refusal(row.where(), family > 1
                        ? "the text of a family names its type with one %s and has no other %"
                        : "the text of a single code has no %");
                }
                boolean j = kind.equals("to-java");
                for (int c = code; c < code + family; c++) {
                    // Every code of a family is taken; none may be another row's.
                    if (!taken.get(j).add(c)) {
                        throw new Refusal(row.where(), "request code " + c + " is given twice");
                    }
                }
                (j ? toJava : toNative).add(new Request(j, name, code, family, text, row.where()));
            } else {
                throw new Refusal(row.where(), "no kind of row is called \"" + kind + "\"");
            }
        }
        if (statuses.isEmpty() || statuses.get(0).code() != 0) {
            throw new Refusal(table.toString(), "the first status is 0, success");
        }
    }

    static void checkName(Row row, String name, Set<String> names) throws Refusal {
        if (!NAME.matcher(name).matches()) {
            throw new Refusal(row.where(), "\"" + name + "\" is no name of capitals, digits and underscores");
        }
        if (!names.add(name)) {
            throw new Refusal(row.where(), name + " is named twice");
        }
    }

    void readTypes(Path table) throws Refusal, IOException {
        Set<String> names = new HashSet<>();
        Set<Character> letters = new HashSet<>();
        String where = table.toString();
        for (Row row : rowsOf(table)) {
            expectFields(row, 8, "a type row");
            where = row.where();
            Type t = new Type(row.get(0), row.get(1), row.get(2).charAt(0), row.get(3), row.get(4), row.get(5),
                row.get(6), row.get(7));
            if (!t.kind().equals("value") && !t.kind().equals("void")) {
                throw new Refusal(row.where(), "a type is a value or void, not \"" + t.kind() + "\"");
            }
            if (!TYPE_NAME.matcher(t.name()).matches() || !names.add(t.name())) {
                throw new Refusal(row.where(), "\"" + t.name() + "\" is no capitalised word of its own");
            }
            if (row.get(2).length() != 1 || t.letter() < 'A' || t.letter() > 'Z' || !letters.add(t.letter())) {
                throw new Refusal(row.where(), "\"" + row.get(2) + "\" is no capital letter of its own");
            }
            if (!t.java().equals(t.name().toLowerCase(Locale.ROOT))) {
                throw new Refusal(row.where(), "the Java name of " + t.name() + " is " + t.name().toLowerCase(Locale.ROOT));
            }
            if (!t.box().equals("-") && !JAVA_CLASS.matcher(t.box()).matches()) {
                throw new Refusal(row.where(), "\"" + t.box() + "\" is no class of java.lang");
            }
            if (!C_TYPE.matcher(t.cType()).matches()) {
                throw new Refusal(row.where(), "\"" + t.cType() + "\" is no C type");
            }
            boolean primitive = t.wire().matches("[1248]");
            if (!primitive && !t.wire().equals("name") && !t.wire().equals("-")) {
                throw new Refusal(row.where(), "a wire form is 1, 2, 4 or 8 bytes, a name or none, not \"" + t.wire() + "\"");
            }
            if (primitive == t.box().equals("-")) {
                throw new Refusal(row.where(), "a primitive, and only a primitive, has a box");
            }
            // The library's tables index the primitives' widths by type and
            // find the object and void rows after them.
            String was = types.isEmpty() ? "primitive" : phaseOf(types.get(types.size() - 1));
            String is = phaseOf(t);
            boolean inOrder = switch (is) {
                case "primitive" -> was.equals("primitive");
                case "object" -> was.equals("primitive") && !types.isEmpty();
                default -> was.equals("object");
            };
            if (!inOrder || (is.equals("void") != t.kind().equals("void")) || (is.equals("object") && !t.kind().equals("value"))) {
                throw new Refusal(row.where(), "the types are the primitives, then one object (wire form name), then void (no wire form)");
            }
            types.add(t);
        }
        if (types.isEmpty() || !phaseOf(types.get(types.size() - 1)).equals("void")) {
            throw new Refusal(where, "the last type is void");
        }
    }

    static String phaseOf(Type t) {
        return t.isPrimitive() ? "primitive" : t.wire().equals("name") ? "object" : "void";
    }

    void readShapes(Path table) throws Refusal, IOException {
        Map<String, Request> requests = new LinkedHashMap<>();
        for (Request r : toJava) requests.put(r.name(), r);
        for (Request r : toNative) requests.put(r.name(), r);
        for (Row row : rowsOf(table)) {
            expectFields(row, 3, "a shape row");
            String name = row.get(0);
            Request request = requests.get(name);
            if (request == null) {
                throw new Refusal(row.where(), name + " is no request of codes.tsv");
            }
            if (shapes.containsKey(name)) {
                throw new Refusal(row.where(), name + " has a shape already");
            }
            List<Part> asked = parts(row, row.get(1), request, true);
            List<Part> answered = parts(row, row.get(2), request, false);
            shapes.put(name, new Shape(name, asked, answered));
        }
        for (Request r : requests.values()) {
            if (!shapes.containsKey(r.name())) {
                throw new Refusal(r.where(), r.name() + " has no shape in shapes.tsv");
            }
        }
    }

    static List<Part> parts(Row row, String text, Request request, boolean isRequest) throws Refusal {
        List<Part> parts = new ArrayList<>();
        if (text.equals("-")) {
            return parts;
        }
        Set<String> labels = new HashSet<>();
        for (String word : text.split(" +")) {
            int colon = word.indexOf(':');
            String form = colon < 0 ? word : word.substring(0, colon);
            String label = colon < 0 ? "" : word.substring(colon + 1);
            if (!FORMS.contains(form)) {
                throw new Refusal(row.where(), "\"" + word + "\": no form is called \"" + form + "\"");
            }
            if (!LABEL.matcher(label).matches() || !labels.add(label)) {
                throw new Refusal(row.where(), "\"" + word + "\" needs a label of its own, in small letters");
            }
            if ((form.equals("value") || form.equals("values")) && request.family() == 1) {
                throw new Refusal(row.where(), "\"" + word + "\": only a family of codes has a type for its values");
            }
            if (form.equals("values") && (parts.isEmpty() || !parts.get(parts.size() - 1).form().equals("i32"))) {
                throw new Refusal(row.where(), "\"" + word + "\" follows the i32 that counts them");
            }
            if (form.equals("arguments") && !parts.contains(new Part("utf", "signature"))) {
                throw new Refusal(row.where(), "\"" + word + "\" follows the utf:signature that describes them");
            }
            if ((form.equals("tagged") || form.equals("result")) && request.toJava()) {
                throw new Refusal(row.where(), "\"" + word + "\": native type letters go only with requests to native code");
            }
            parts.add(new Part(form, label));
        }
        return parts;
    }

    void checkFamilies() throws Refusal {
        for (Request r : toJava) {
            if (r.family() > types.size()) {
                throw new Refusal(r.where(), "a family of " + r.family() + " codes, but only " + types.size() + " types");
            }
        }
        for (Request r : toNative) {
            if (r.family() > types.size()) {
                throw new Refusal(r.where(), "a family of " + r.family() + " codes, but only " + types.size() + " types");
            }
        }
    }

    // ---- writing

    static final String BANNER = "Generated from protocol/ by protocol/Generate.java: edit the tables, not this file.";

    /** NAME_WITH_WORDS -> NameWithWords */
    static String camel(String upper) {
        StringBuilder out = new StringBuilder();
        for (String word : upper.toLowerCase(Locale.ROOT).split("_")) {
            if (!word.isEmpty()) {
                out.append(Character.toUpperCase(word.charAt(0))).append(word.substring(1));
            }
        }
        return out.toString();
    }

    static String cString(String text) {
        return "\"" + text.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
    }

    static String javadoc(String text) {
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("@", "&#64;")
            .replace("{", "&#123;").replace("}", "&#125;");
    }

    /** An X-macro: its name, its lines, each continued. */
    static String xMacro(String head, List<String> rows) {
        StringBuilder out = new StringBuilder("#define ").append(head);
        for (String row : rows) {
            out.append(" \\\n    ").append(row);
        }
        return out.append('\n').toString();
    }

    String publicStatusHeader() {
        StringBuilder defines = new StringBuilder();
        StringBuilder aliases = new StringBuilder();
        for (Status s : statuses) {
            defines.append("/* ").append(s.text()).append(" */\n#define XNB_STATUS_").append(s.name()).append(' ')
                .append(s.code()).append('\n');
            if (!s.older().equals("-")) {
                aliases.append("#define XNB_STATUS_").append(s.older()).append(" XNB_STATUS_").append(s.name()).append('\n');
            }
        }
        return "/* peloNativeBridgeStatus.h: the status codes of the bridge.\n * " + BANNER + " */\n"
            + "#ifndef PELO_NATIVE_BRIDGE_STATUS_H\n#define PELO_NATIVE_BRIDGE_STATUS_H\n\n" + defines
            + "\n/* Earlier names of the codes above, kept for code written with them. */\n" + aliases + "\n#endif\n";
    }

    String codesHeader() {
        List<String> patterns = new ArrayList<>();
        List<String> codes = new ArrayList<>();
        for (Status s : statuses) {
            if (!s.pattern().equals("-")) {
                patterns.add("X(XNB_STATUS_" + s.name() + ", " + cString(s.pattern()) + ")");
            }
            codes.add("X(XNB_STATUS_" + s.name() + ", \"XNB_STATUS_" + s.name() + "\", " + cString(s.text()) + ")");
        }
        return "// bridge_codes.h: the status and request codes as rows for the library's tables.\n// " + BANNER + "\n"
            + "#pragma once\n\n"
            + "// X(constant, \"pattern\"): the codes whose Java status is given a text\n// from a pattern, in code order.\n"
            + xMacro("PNB_STATUS_PATTERNS(X)", patterns) + "\n"
            + "// X(constant, \"name\", \"text\"): every status code, in code order.\n"
            + xMacro("PNB_STATUS_CODES(X)", codes) + "\n"
            + "// X(kName, first code, codes in the family, \"text\"): requests from native\n// code to Java, and from Java to native code.\n"
            + xMacro("PNB_REQUESTS_TO_JAVA(X)", requestRows(toJava)) + xMacro("PNB_REQUESTS_TO_NATIVE(X)", requestRows(toNative));
    }

    static List<String> requestRows(List<Request> requests) {
        List<String> rows = new ArrayList<>();
        for (Request r : requests) {
            rows.add("X(k" + camel(r.name()) + ", " + r.code() + ", " + r.family() + ", " + cString(r.text()) + ")");
        }
        return rows;
    }

    String typesHeader() {
        List<String> primitives = new ArrayList<>();
        String object = null;
        String voidRow = null;
        for (Type t : types) {
            String row = "X(A, " + t.name() + ", " + t.cType() + ", '" + t.letter() + "', " + cString(t.java()) + ", "
                + cString(t.about()) + ", " + t.width() + ")";
            switch (phaseOf(t)) {
                case "primitive" -> primitives.add(row);
                case "object" -> object = row;
                default -> voidRow = row;
            }
        }
        return "// bridge_types.h: the Java types of the request families as rows for the library's tables.\n// " + BANNER + "\n"
            + "#pragma once\n\n"
            + "// X(A, Name, C type, 'letter', \"java name\", \"about\", wire bytes), A passed\n"
            + "// through: the primitives in code order, then the object (its wire form a\n"
            + "// name, so no width), then void, which only a result can be.\n"
            + xMacro("PNB_PRIMITIVE_ROWS(X, A)", primitives) + xMacro("PNB_OBJECT_ROW(X, A)", List.of(object))
            + xMacro("PNB_VOID_ROW(X, A)", List.of(voidRow));
    }

    String shapesHeader() {
        StringBuilder arrays = new StringBuilder();
        List<String> rows = new ArrayList<>();
        for (boolean j : new boolean[] {true, false}) {
            for (Request r : j ? toJava : toNative) {
                Shape s = shapes.get(r.name());
                String base = "k" + camel(r.name());
                String asked = partsArray(arrays, base + "Request", s.request());
                String answered = partsArray(arrays, base + "Response", s.response());
                rows.add("{" + cString(r.name()) + ", " + j + ", " + r.code() + ", " + r.family() + ", " + asked + ", "
                    + s.request().size() + ", " + answered + ", " + s.response().size() + "},");
            }
        }
        StringBuilder out = new StringBuilder();
        out.append("// bridge_shapes.h: what follows the header of each request, and of its answer of status 0.\n// ")
            .append(BANNER).append("\n#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\nnamespace pnb::shapes {\n\n")
            .append("enum class Form : uint8_t {\n")
            .append("    U8, U16, I32,  // big-endian numbers of 1, 2 and 4 bytes\n")
            .append("    Utf,           // a 16-bit count and as many bytes of text\n")
            .append("    Bin,           // a 32-bit count and as many bytes\n")
            .append("    Name,          // an object name in the Utf form; in an answer, the receiver's to release\n")
            .append("    Value,         // one value of the family's type (an object as a Name, void as nothing)\n")
            .append("    Values,        // as many values as the I32 just before says\n")
            .append("    Arguments,     // the values the Utf \"signature\" before describes\n")
            .append("    Tagged,        // a 16-bit count, then as many native type letters, each with its value\n")
            .append("    Result,        // a native type letter and its value\n};\n\n")
            .append("struct Part {\n    Form form;\n    const char* label;\n};\n\n")
            .append("struct Shape {\n    const char* name;\n    bool toJava;  // false: a request of the Java side to native code\n")
            .append("    uint16_t first;\n    uint16_t family;  // codes from first on, one per type in code order\n")
            .append("    const Part* request;\n    size_t requestParts;\n    const Part* response;  // of status 0\n    size_t responseParts;\n};\n\n")
            .append(arrays)
            .append("\ninline constexpr Shape kShapes[] = {\n");
        for (String row : rows) {
            out.append("    ").append(row).append('\n');
        }
        out.append("};\n\n")
            .append("// The shape of a request of the given direction and code, or null.\n")
            .append("constexpr const Shape* shapeOf(bool toJava, uint16_t code) {\n")
            .append("    for (const Shape& s : kShapes) {\n")
            .append("        if (s.toJava == toJava && code >= s.first && code - s.first < s.family) return &s;\n")
            .append("    }\n    return nullptr;\n}\n\n}  // namespace pnb::shapes\n");
        return out.toString();
    }

    static String partsArray(StringBuilder arrays, String name, List<Part> parts) {
        if (parts.isEmpty()) {
            return "nullptr";
        }
        arrays.append("inline constexpr Part ").append(name).append("[] = {");
        for (int i = 0; i < parts.size(); i++) {
            Part p = parts.get(i);
            arrays.append(i == 0 ? "" : ", ").append("{Form::").append(formName(p.form())).append(", \"").append(p.label())
                .append("\"}");
        }
        arrays.append("};\n");
        return name;
    }

    static String formName(String form) {
        return switch (form) {
            case "u8" -> "U8";
            case "u16" -> "U16";
            case "i32" -> "I32";
            default -> Character.toUpperCase(form.charAt(0)) + form.substring(1);
        };
    }

    static String javaHead(String concern) {
        return javaHead(concern, "pelo.nativebridge");
    }

    static String javaHead(String concern, String pkg) {
        return "// " + concern + "\n// " + BANNER + "\npackage " + pkg + ";\n\n";
    }

    String bridgeStatusClass() {
        StringBuilder out = new StringBuilder(javaHead("Status codes that the server answers native requests with, and their meaning on the native side."));
        out.append("/**\n")
            .append(" * Status codes of the bridge, the same numbers under the same names as the native library's\n")
            .append(" * {@code XNB_STATUS_} constants. The server puts one in every response; for a nonzero code the\n")
            .append(" * message it sends is only the detail, which the native side formats into its own text for that\n")
            .append(" * code (for {@link #NO_SUCH_FIELD}, \"No such field name: \" followed by the message). On the Java\n")
            .append(" * side, {@link #SYSTEM_CALL_FAILED} also means that the calling thread was interrupted, and\n")
            .append(" * {@link #CONNECTION_CLOSED} that the connection ended before the answer came or before the call.\n")
            .append(" */\npublic final class BridgeStatus {\n    private BridgeStatus() {}\n\n");
        for (Status s : statuses) {
            out.append("    /** ").append(javadoc(s.text())).append(". */\n    public static final int ").append(s.name())
                .append(" = ").append(s.code()).append(";\n");
        }
        return out.append("}\n").toString();
    }

    String requestCodesClass() {
        StringBuilder out = new StringBuilder(javaHead("The request codes of the wire, both ways.", "pelo.nativebridge.wire"));
        out.append("/**\n")
            .append(" * Request codes, the same numbers under the same names as the native library's. A family of\n")
            .append(" * codes runs through the types in {@link JavaType} order: its first code is the code of\n")
            .append(" * {@code INT}, and a type's code is that plus the type's ordinal.\n")
            .append(" */\npublic final class RequestCodes {\n    private RequestCodes() {}\n\n    // From native code to the server.\n");
        requestConstants(out, toJava);
        out.append("\n    // From the server to native code.\n");
        requestConstants(out, toNative);
        return out.append("}\n").toString();
    }

    static void requestConstants(StringBuilder out, List<Request> requests) {
        for (Request r : requests) {
            String text = javadoc(r.text());
            out.append(r.family() == 1 ? "    /** {@code " + text + "} */\n"
                                       : "    /** The first of " + r.family() + " codes, one per type: {@code " + text + "} */\n")
                .append("    public static final int ").append(r.name()).append(" = ").append(r.code()).append(";\n");
        }
    }

    String javaTypeRowsClass() {
        StringBuilder out = new StringBuilder(javaHead("The Java types of the request families, in code order, as rows for JavaType.", "pelo.nativebridge.wire"));
        out.append("/** The rows {@link JavaType}'s constants are made from, one per type in the order of the request codes. */\n")
            .append("final class JavaTypeRows {\n    private JavaTypeRows() {}\n\n")
            .append("    /**\n     * One type: its constant's name, its letter, its class (Object.class for an object name), the\n")
            .append("     * class a primitive boxes to (null for none) and the bytes of one value on the wire (0 for an\n")
            .append("     * object name, which has no fixed width, and for void).\n     */\n")
            .append("    record Row(String name, char letter, Class<?> javaClass, Class<?> box, int wireWidth) {}\n\n");
        List<String> names = new ArrayList<>();
        int valueTypes = 0;
        for (Type t : types) {
            String constant = t.name().toUpperCase(Locale.ROOT);
            names.add(constant);
            if (t.kind().equals("value")) {
                valueTypes++;
            }
            String javaClass = switch (phaseOf(t)) {
                case "object" -> "Object.class";
                default -> t.java() + ".class";
            };
            String box = t.box().equals("-") ? "null" : t.box() + ".class";
            out.append("    static final Row ").append(constant).append(" = new Row(\"").append(constant).append("\", '")
                .append(t.letter()).append("', ").append(javaClass).append(", ").append(box).append(", ").append(t.width())
                .append(");\n");
        }
        out.append("\n    /** Every row, in code order. */\n    static final List<Row> ROWS = List.of(")
            .append(String.join(", ", names)).append(");\n\n")
            .append("    /** The types that fields and array elements can have: all but void. */\n")
            .append("    static final int VALUE_TYPES = ").append(valueTypes).append(";\n}\n");
        return out.toString().replace("package pelo.nativebridge.wire;\n\n", "package pelo.nativebridge.wire;\n\nimport java.util.List;\n\n");
    }

}
