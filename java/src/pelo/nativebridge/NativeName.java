// Names the registered native function that a method of a bound interface runs.
package pelo.nativebridge;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * On a method of an interface given to {@link NativeConnection#bind(Class)}: the method runs the
 * native function registered under this name instead of the method's own name.
 */
@Documented
@Retention(RetentionPolicy.RUNTIME)
@Target(ElementType.METHOD)
public @interface NativeName {
    /**
     * The name the native program registered the function under.
     *
     * @return the registered name, not empty
     */
    String value();
}
