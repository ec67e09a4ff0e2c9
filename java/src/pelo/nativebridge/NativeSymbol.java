// A method of a bound interface that runs a native function found by symbol in a shared object.
package pelo.nativebridge;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * On a method of an interface given to {@link NativeConnection#bind(Class)} or
 * {@link NativeConnection#bind(Class, String)}: the method runs the function that the native
 * process finds by symbol in a shared object, as {@link NativeConnection#invoke} does.
 */
@Documented
@Retention(RetentionPolicy.RUNTIME)
@Target(ElementType.METHOD)
public @interface NativeSymbol {
    /**
     * The shared object, as the native process opens it.
     *
     * @return the shared object's name or path; empty for the one given to
     *     {@link NativeConnection#bind(Class, String)}
     */
    String sharedObject() default "";

    /**
     * The symbol of the function.
     *
     * @return the symbol; empty for the method's own name
     */
    String symbol() default "";
}
