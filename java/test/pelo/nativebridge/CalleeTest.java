// The names of a native function read back from the head of its request, as the texts of a call name it.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.time.Duration;
import org.junit.jupiter.api.Test;
import pelo.nativebridge.wire.Callee;
import pelo.nativebridge.wire.RequestCodes;

class CalleeTest {
    @Test
    void aCallIsNamedByWhatItsRequestNames() {
        Callee bySymbol = Callee.of(
                RequestCodes.INVOKE_BY_SYMBOL, out -> out.putUtf("libmath.so").putUtf("add"));
        assertEquals(new Callee("libmath.so", "add"), bySymbol);
        assertEquals(
                "No answer from function add of libmath.so (request id 7) within the call timeout of 30 ms",
                CallFailure.timedOut(bySymbol, 7, Duration.ofMillis(30))
                        .toException()
                        .nativeMessage());

        Callee registered = Callee.of(RequestCodes.INVOKE_REGISTERED, out -> out.putUtf("gr\u00fc\u00dfe"));
        assertEquals("registered function gr\u00fc\u00dfe", registered.toString());
    }
}
