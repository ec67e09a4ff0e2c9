// The object the benchmarks work on through the real server.
package pelo.nativebridge.bench;

/** Public members, reached by reflection as an application's would be. */
public class BenchOrder {
    public int quantity = 17;

    public int add(int a, int b) {
        return a + b;
    }
}
