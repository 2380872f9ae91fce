// A small host application for p11bridge on the JVM, with the JDK only.
//
//   java HostClient.java [--helper PATH] version
//   java HostClient.java [--helper PATH] --module PATH list
//   java HostClient.java [--helper PATH] --module PATH sign --in FILE --out FILE
//        [--cert FINGERPRINT] [--mechanism rsa|rsa-pss|ecdsa|eddsa] [--pin-file FILE] [--deadline SECONDS]
//
// `list` shows every token and certificate with the certificate's
// fingerprint. `sign` signs FILE with the private key of a certificate (the
// one --cert names, or else the first one whose key is visible, or the
// first one on a token that shows its keys only after login) with the
// mechanism its key calls for (RSA: rsa, or rsa-pss when asked; EC: ecdsa;
// Ed25519: eddsa), over the SHA-256 of the file (eddsa: the file itself),
// verifies the signature with java.security against the certificate and
// writes it to --out as the helper returned it (ECDSA as r||s).
//
// The PIN is asked for on the console (as a char[], never a String), or
// taken from --pin-file, one PIN per line and one line per try. A wrong PIN
// is asked for again, after a warning when the token says the next wrong
// PIN locks it; a token with a PIN pad gets no PIN from us.
//
// Every request has a deadline (--deadline, default 30 s, 300 s on a PIN
// pad): the line is read on a thread of its own, so the deadline holds even
// while a process the module started keeps the pipe open; past it, the
// helper is ended with destroyForcibly() (SIGKILL). The helper's standard
// error goes to a file, so that a chatty module never fills a pipe that
// nobody reads.
//
// The helper is found as --helper, or $P11BRIDGE. See docs/protocol.md.

import java.io.ByteArrayOutputStream;
import java.io.Console;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.io.ByteArrayInputStream;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Deque;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

public final class HostClient {
    // DER of DigestInfo { id-sha256, NULL } up to the hash (RFC 8017, 9.2, note 1).
    private static final byte[] SHA256_DIGEST_INFO = HexFormat.of().parseHex("3031300d060960864801650304020105000420");
    // The helper's limit for the request line, with its line feed: an eddsa
    // message travels in it in Base64.
    private static final int REQUEST_LINE_LIMIT = 65536;
    // How long the helper may take to exit once its line has come.
    private static final long EXIT_GRACE_SECONDS = 5;

    private static final Map<String, String> ADVICE = Map.ofEntries(
        Map.entry("wrong_pin", "The PIN is wrong."),
        Map.entry("pin_locked", "The PIN is locked. Unblock it with the token's PUK or its administrator, then try again."),
        Map.entry("pin_expired", "The PIN has expired. Change it with the token vendor's tool, then try again."),
        Map.entry("cancelled", "Signing was cancelled."),
        Map.entry("gone", "The token or the certificate's key is not there (any more). Insert the token and try again."),
        Map.entry("not_logged_in", "The token refused the login state. Remove and insert the token, then try again."),
        Map.entry("device_error", "The token or its reader reported an error. Try again; if it persists, re-insert the token."),
        Map.entry("key_cannot_sign", "This key cannot make this signature (wrong key type, or a key not allowed to sign)."),
        Map.entry("module", "The PKCS#11 module could not be used. Check its path (and, on macOS, its code signature)."),
        Map.entry("bad_request", "This program sent a request the helper could not use: a bug here."),
        Map.entry("other", "The token reported an unexpected error."));

    /** A failure the helper answered, or one of ours (deadline, no answer). */
    static final class Failed extends Exception {
        private static final long serialVersionUID = 1;
        final String code;
        final boolean lastTry;

        Failed(String code, boolean lastTry, String text) {
            super(text);
            this.code = code;
            this.lastTry = lastTry;
        }
    }

    private final Path helper;
    private final long deadlineSeconds;     // for every request
    private final long pinPadDeadlineSeconds;  // for a sign on a PIN pad, which waits for the user

    HostClient(Path helper, Long deadlineSeconds) {
        this.helper = helper;
        this.deadlineSeconds = deadlineSeconds == null ? 30 : deadlineSeconds;
        this.pinPadDeadlineSeconds = deadlineSeconds == null ? 300 : deadlineSeconds;
    }

    // ---- one request, one process -------------------------------------------------

    /**
     * Runs the helper once: the request line and the PIN line (wiped here
     * once written; null for none) in, its one line out, parsed.
     */
    Map<String, Object> call(String request, byte[] pinLine, long deadline) throws IOException, Failed {
        File errors = File.createTempFile("p11bridge-", ".stderr");
        ExecutorService reader = Executors.newSingleThreadExecutor(task -> {
            Thread thread = new Thread(task, "p11bridge reader");
            thread.setDaemon(true);
            return thread;
        });
        Process process = new ProcessBuilder(helper.toString()).redirectError(errors).start();
        try {
            Future<byte[]> line = reader.submit(() -> readLine(process.getInputStream()));
            try (OutputStream in = process.getOutputStream()) {
                in.write((request + "\n").getBytes(StandardCharsets.UTF_8));
                if (pinLine != null) in.write(pinLine);
            } catch (IOException brokenPipe) {
                // The helper may end before it reads everything (a failure
                // before the PIN line): its answer says what went wrong.
            } finally {
                if (pinLine != null) Arrays.fill(pinLine, (byte) 0);
            }
            byte[] answer;
            try {
                answer = line.get(deadline, TimeUnit.SECONDS);
            } catch (TimeoutException late) {
                process.destroyForcibly();
                throw new Failed("deadline", false, "no answer within " + deadline + " s; the helper was ended");
            } catch (InterruptedException | ExecutionException e) {
                process.destroyForcibly();
                throw new IOException("reading the helper's answer failed", e);
            }
            if (!process.waitFor(EXIT_GRACE_SECONDS, TimeUnit.SECONDS)) process.destroyForcibly();
            int status = process.waitFor();
            if (answer == null) {
                // On Linux and macOS the JVM shows death by signal N as the
                // exit status 128 + N, the same as exit(128 + N).
                String how = status > 128 ? " (killed by signal " + (status - 128) + ", or exit(" + status + "))" : "";
                throw new Failed("no_answer", false, "the helper ended with status " + status + how + " and no answer");
            }
            return Json.object(new String(answer, StandardCharsets.UTF_8));
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        } finally {
            // A child of the module may still hold the pipe: closing our end
            // lets the reader go.
            process.getInputStream().close();
            reader.shutdownNow();
            errors.delete();
        }
    }

    /** One line without its line feed; null when the output ends first. */
    private static byte[] readLine(InputStream out) throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        for (int b; (b = out.read()) != -1; ) {
            if (b == '\n') return line.toByteArray();
            line.write(b);
        }
        return null;
    }

    /** The answer's result, or the failure it names. */
    static Map<String, Object> expect(Map<String, Object> answer, String key) throws Failed {
        if (answer.containsKey(key)) return answer;
        @SuppressWarnings("unchecked")
        Map<String, Object> failed = (Map<String, Object>) answer.get("failed");
        if (failed == null) throw new Failed("other", false, "an answer without " + key + ": " + answer);
        throw new Failed((String) failed.get("code"), Boolean.TRUE.equals(failed.get("last_try")), (String) failed.get("text"));
    }

    // ---- what the host does with it -----------------------------------------------

    @SuppressWarnings("unchecked")
    List<Map<String, Object>> tokens(String module) throws IOException, Failed {
        String request = "{\"op\":\"tokens\",\"module\":" + Json.quote(module) + "}";
        return (List<Map<String, Object>>) expect(call(request, null, deadlineSeconds), "tokens").get("tokens");
    }

    static String fingerprint(byte[] der) throws Exception {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(der));
    }

    static X509Certificate certificate(byte[] der) throws Exception {
        return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(der));
    }

    /** The mechanism the certificate's key calls for; rsa-pss only when asked. */
    static String mechanismFor(PublicKey key, String asked) {
        String family = key.getAlgorithm();  // "RSA", "EC", "EdDSA" (or "Ed25519")
        String mechanism = family.equals("RSA") ? "rsa" : family.equals("EC") ? "ecdsa" : family.startsWith("Ed") ? "eddsa" : null;
        if (mechanism == null) throw new IllegalArgumentException("a " + family + " key: no mechanism for it");
        if (asked == null) return mechanism;
        if (asked.equals(mechanism) || (asked.equals("rsa-pss") && mechanism.equals("rsa"))) return asked;
        throw new IllegalArgumentException(asked + " does not go with a " + family + " key");
    }

    static byte[] dataFor(String mechanism, byte[] message) throws Exception {
        byte[] hash = MessageDigest.getInstance("SHA-256").digest(message);
        switch (mechanism) {
            case "rsa": {
                byte[] data = Arrays.copyOf(SHA256_DIGEST_INFO, SHA256_DIGEST_INFO.length + hash.length);
                System.arraycopy(hash, 0, data, SHA256_DIGEST_INFO.length, hash.length);
                return data;
            }
            case "eddsa":
                return message;
            default:  // ecdsa and rsa-pss: the hash; for rsa-pss its length chooses SHA-256 and a salt of 32
                return hash;
        }
    }

    /** The JDK's verdict: ECDSA comes as r||s, which the P1363 format takes as it is. */
    static boolean verifies(X509Certificate certificate, String mechanism, byte[] message, byte[] signature) throws Exception {
        Signature verifier;
        switch (mechanism) {
            case "rsa":
                verifier = Signature.getInstance("SHA256withRSA");
                break;
            case "rsa-pss":
                verifier = Signature.getInstance("RSASSA-PSS");
                verifier.setParameter(new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256, 32, 1));
                break;
            case "ecdsa":
                verifier = Signature.getInstance("SHA256withECDSAinP1363Format");
                break;
            default:
                verifier = Signature.getInstance("Ed25519");
        }
        verifier.initVerify(certificate.getPublicKey());
        verifier.update(message);
        return verifier.verify(signature);
    }

    /** The PINs to try: the lines of --pin-file, or the console, one at a time. */
    static final class Pins {
        private final Deque<char[]> fromFile;

        Pins(Path file) throws IOException {
            fromFile = file == null ? null : new ArrayDeque<>();
            if (file == null) return;
            byte[] bytes = Files.readAllBytes(file);
            CharBuffer text = StandardCharsets.UTF_8.decode(ByteBuffer.wrap(bytes));
            Arrays.fill(bytes, (byte) 0);
            int start = 0;
            for (int i = 0; i < text.limit(); ++i) {
                if (text.get(i) != '\n') continue;
                char[] pin = new char[i - start];
                text.position(start);
                text.get(pin);
                fromFile.add(pin);
                start = i + 1;
            }
            Arrays.fill(text.array(), '\0');
        }

        /** The next PIN, or null when there is none (the user gave up). */
        char[] next(boolean lastTry) {
            if (lastTry) System.err.println("WARNING: one more wrong PIN will lock this token.");
            if (fromFile != null) return fromFile.poll();
            Console console = System.console();
            return console == null ? null : console.readPassword("PIN: ");
        }
    }

    /** The PIN line: the PIN's UTF-8 bytes and a line feed; the char[] is wiped. */
    static byte[] pinLine(char[] pin) throws CharacterCodingException {
        CharsetEncoder encoder = StandardCharsets.UTF_8.newEncoder()
            .onMalformedInput(CodingErrorAction.REPORT).onUnmappableCharacter(CodingErrorAction.REPORT);
        ByteBuffer encoded = encoder.encode(CharBuffer.wrap(pin));
        Arrays.fill(pin, '\0');
        byte[] line = new byte[encoded.remaining() + 1];
        encoded.get(line, 0, line.length - 1);
        line[line.length - 1] = '\n';
        Arrays.fill(encoded.array(), (byte) 0);
        return line;
    }

    @SuppressWarnings("unchecked")
    int sign(String module, Path input, Path output, String cert, String asked, Pins pins) throws Exception {
        Map<String, Object> token = null;
        byte[] der = null;
        for (Map<String, Object> candidate : tokens(module)) {
            boolean keysLater = !Boolean.TRUE.equals(candidate.get("keys_visible"));
            for (Map<String, Object> listed : (List<Map<String, Object>>) candidate.get("certificates")) {
                byte[] bytes = Base64.getDecoder().decode((String) listed.get("der"));
                boolean usable = Boolean.TRUE.equals(listed.get("has_key")) || keysLater;
                if (cert != null ? fingerprint(bytes).equals(cert) : usable && der == null) {
                    token = candidate;
                    der = bytes;
                }
            }
        }
        if (der == null) throw new Failed("gone", false, cert == null ? "no certificate with a key" : "no certificate " + cert);
        X509Certificate certificate = certificate(der);
        String mechanism = mechanismFor(certificate.getPublicKey(), asked);
        byte[] message = Files.readAllBytes(input);
        String data = Base64.getEncoder().encodeToString(dataFor(mechanism, message));
        boolean pinPad = Boolean.TRUE.equals(token.get("pin_pad"));
        String request = "{\"op\":\"sign\",\"module\":" + Json.quote(module) + ",\"serial\":" + Json.quote((String) token.get("serial"))
            + ",\"label\":" + Json.quote((String) token.get("label")) + ",\"cert\":" + Json.quote(fingerprint(der))
            + ",\"mechanism\":" + Json.quote(mechanism) + ",\"data\":" + Json.quote(data) + ",\"pin\":" + !pinPad + "}";
        if (request.length() + 1 > REQUEST_LINE_LIMIT) throw new IllegalArgumentException("the file is too large for eddsa");
        if (pinPad) System.err.println("Enter the PIN on the reader's PIN pad.");
        boolean lastTry = false;
        for (;;) {
            byte[] pinLine = null;
            if (!pinPad) {
                char[] pin = pins.next(lastTry);
                if (pin == null) {
                    System.err.println("No PIN given: giving up.");
                    return 1;
                }
                pinLine = pinLine(pin);
            }
            try {
                Map<String, Object> answer = expect(call(request, pinLine, pinPad ? pinPadDeadlineSeconds : deadlineSeconds), "signature");
                byte[] signature = Base64.getDecoder().decode((String) answer.get("signature"));
                Files.write(output, signature);
                boolean good = verifies(certificate, mechanism, message, signature);
                System.out.println("signed with " + mechanism + " by " + fingerprint(der) + "; "
                    + (good ? "verified" : "NOT verified") + " with java.security");
                return good ? 0 : 3;
            } catch (Failed failed) {
                if (!failed.code.equals("wrong_pin") || pinPad) throw failed;
                System.err.println("Wrong PIN.");
                lastTry = failed.lastTry;
            }
        }
    }

    // ---- the command line -------------------------------------------------------------

    public static void main(String[] arguments) throws Exception {
        Map<String, String> options = new LinkedHashMap<>();
        List<String> words = new ArrayList<>();
        for (int i = 0; i < arguments.length; ++i) {
            if (arguments[i].startsWith("--") && i + 1 < arguments.length) options.put(arguments[i], arguments[++i]);
            else words.add(arguments[i]);
        }
        String helper = options.getOrDefault("--helper", System.getenv("P11BRIDGE"));
        if (helper == null || words.size() != 1) {
            System.err.println("usage: java HostClient.java [--helper PATH] [--module PATH] version|list|sign ...");
            System.exit(2);
        }
        String deadline = options.get("--deadline");
        HostClient client = new HostClient(Path.of(helper).toAbsolutePath(), deadline == null ? null : Long.valueOf(deadline));
        String module = options.get("--module");
        try {
            switch (words.get(0)) {
                case "version":
                    System.out.println("p11bridge " + expect(client.call("{\"op\":\"version\"}", null, 10), "version").get("version"));
                    return;
                case "list":
                    client.list(module);
                    return;
                case "sign":
                    Path pinFile = options.containsKey("--pin-file") ? Path.of(options.get("--pin-file")) : null;
                    System.exit(client.sign(module, Path.of(options.get("--in")), Path.of(options.get("--out")), options.get("--cert"),
                        options.get("--mechanism"), new Pins(pinFile)));
                    return;
                default:
                    System.err.println("unknown command " + words.get(0));
                    System.exit(2);
            }
        } catch (Failed failed) {
            System.err.println("failed (" + failed.code + (failed.lastTry ? ", last try" : "") + "): " + failed.getMessage());
            System.err.println(ADVICE.getOrDefault(failed.code, "No answer from the helper."));
            System.exit(1);
        }
    }

    @SuppressWarnings("unchecked")
    void list(String module) throws Exception {
        for (Map<String, Object> token : tokens(module)) {
            System.out.println("token " + Json.quote((String) token.get("label")) + " serial " + token.get("serial")
                + " pin_pad " + token.get("pin_pad") + " keys_visible " + token.get("keys_visible"));
            for (Map<String, Object> listed : (List<Map<String, Object>>) token.get("certificates")) {
                byte[] der = Base64.getDecoder().decode((String) listed.get("der"));
                X509Certificate certificate = certificate(der);
                System.out.println("  certificate " + fingerprint(der) + " " + mechanismFor(certificate.getPublicKey(), null)
                    + " has_key " + listed.get("has_key") + " " + certificate.getSubjectX500Principal().getName());
            }
        }
    }

    // ---- JSON: what the helper's lines need, no more -------------------------------

    static final class Json {
        private final String text;
        private int at;

        private Json(String text) {
            this.text = text;
        }

        @SuppressWarnings("unchecked")
        static Map<String, Object> object(String line) {
            Json json = new Json(line);
            Object value = json.value();
            if (json.at != line.length() || !(value instanceof Map)) throw new IllegalArgumentException("not a JSON object: " + line);
            return (Map<String, Object>) value;
        }

        static String quote(String value) {
            StringBuilder out = new StringBuilder("\"");
            for (char c : value.toCharArray()) {
                if (c == '"' || c == '\\') out.append('\\').append(c);
                else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
                else out.append(c);
            }
            return out.append('"').toString();
        }

        private Object value() {
            char c = text.charAt(at);
            if (c == '{') {
                Map<String, Object> map = new LinkedHashMap<>();
                for (++at; text.charAt(at) != '}'; ) {
                    String key = string();
                    expectChar(':');
                    map.put(key, value());
                    if (text.charAt(at) == ',') ++at;
                }
                ++at;
                return map;
            }
            if (c == '[') {
                List<Object> list = new ArrayList<>();
                for (++at; text.charAt(at) != ']'; ) {
                    list.add(value());
                    if (text.charAt(at) == ',') ++at;
                }
                ++at;
                return list;
            }
            if (c == '"') return string();
            for (String word : new String[] {"true", "false", "null"}) {
                if (text.startsWith(word, at)) {
                    at += word.length();
                    return word.equals("null") ? null : Boolean.valueOf(word.equals("true"));
                }
            }
            int start = at;
            while (at < text.length() && "+-0123456789.eE".indexOf(text.charAt(at)) >= 0) ++at;
            return Double.valueOf(text.substring(start, at));
        }

        private String string() {
            expectChar('"');
            StringBuilder out = new StringBuilder();
            for (char c; (c = text.charAt(at++)) != '"'; ) {
                if (c != '\\') {
                    out.append(c);
                    continue;
                }
                char escape = text.charAt(at++);
                switch (escape) {
                    case 'n': out.append('\n'); break;
                    case 't': out.append('\t'); break;
                    case 'r': out.append('\r'); break;
                    case 'b': out.append('\b'); break;
                    case 'f': out.append('\f'); break;
                    case 'u': out.append((char) Integer.parseInt(text.substring(at, at + 4), 16)); at += 4; break;
                    default: out.append(escape);
                }
            }
            return out.toString();
        }

        private void expectChar(char c) {
            if (text.charAt(at++) != c) throw new IllegalArgumentException("expected " + c + " at " + (at - 1));
        }
    }
}
