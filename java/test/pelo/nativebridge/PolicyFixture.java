// What the restricted access policy is tried on: a class that is not public, a class loader, a static setter.
package pelo.nativebridge;

import java.net.URL;
import java.net.URLClassLoader;
import java.util.function.Supplier;

/** Published by the policy tests; each method hands out one kind of object the policy must judge. */
public class PolicyFixture {
    public static int setting = 1;

    public PolicyFixture() {}

    public static void setSetting(int value) {
        setting = value;
    }

    /** Not public: its public members are reached only where a public type declares them too. */
    static final class Hidden implements Supplier<String> {
        public int count = 3;

        public Hidden() {}

        @Override
        public String get() {
            return "through Supplier";
        }

        public String secret() {
            return "only Hidden declares this";
        }
    }

    public Object hidden() {
        return new Hidden();
    }

    public Object loader() {
        return new URLClassLoader(new URL[0], null);
    }
}
