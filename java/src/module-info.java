/**
 * The Java side of the Native Bridge: a server that native processes reach over a Unix-domain
 * socket to work on the objects it publishes, and through which Java calls their functions.
 *
 * <p>Start with {@link pelo.nativebridge.NativeBridgeServer}. The server reaches the published
 * objects by reflection, so a module whose objects it serves opens their packages to
 * {@code pelo.nativebridge} (or exports them).
 */
module pelo.nativebridge {
    requires transitive jdk.net;
    requires java.management;
    requires jdk.jfr;

    exports pelo.nativebridge;
}
