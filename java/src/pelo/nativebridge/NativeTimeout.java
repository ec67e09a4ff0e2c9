// The longest a method of a bound interface waits for its native function's answer.
package pelo.nativebridge;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * On a method of an interface given to {@link NativeConnection#bind(Class)}: the call waits at
 * most this long for the answer and then fails with status 29, as {@link
 * NativeConnection#invokeRegistered(java.time.Duration, String, Object...)} does; the native
 * function itself keeps running. Without it the server's call timeout applies.
 */
@Documented
@Retention(RetentionPolicy.RUNTIME)
@Target(ElementType.METHOD)
public @interface NativeTimeout {
    /**
     * The longest wait in milliseconds; 0 for none, and so is a wait too long to count in
     * nanoseconds, such as {@code Long.MAX_VALUE}. {@link NativeConnection#bind(Class)} refuses a
     * negative one.
     *
     * @return the timeout, not negative
     */
    long millis();
}
