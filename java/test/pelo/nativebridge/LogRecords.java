// The server's log records as text, for tests that look for what it logged.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/** Keeps each record of the server's logger as its level and message, once listening. */
final class LogRecords extends Handler {
    static final Logger LOGGER = Logger.getLogger("pelo.nativebridge");

    final List<String> texts = new CopyOnWriteArrayList<>();
    private final SimpleFormatter formatter = new SimpleFormatter();

    @Override
    public void publish(LogRecord record) {
        texts.add(record.getLevel() + " " + formatter.formatMessage(record));
    }

    @Override
    public void flush() {}

    @Override
    public void close() {}

    void listen() {
        LOGGER.addHandler(this);
    }

    void stopListening() {
        LOGGER.removeHandler(this);
    }

    /** Waits up to ten seconds for a record that holds text, which the server may log late. */
    void await(String text) throws InterruptedException {
        for (int i = 0; i < 1000 && texts.stream().noneMatch(w -> w.contains(text)); i++) {
            Thread.sleep(10);
        }
        assertTrue(texts.stream().anyMatch(w -> w.contains(text)), () -> "no \"" + text + "\" in " + texts);
    }
}
