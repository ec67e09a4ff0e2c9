// The server reaches the published objects by reflection: their package is opened to it.
module app {
    requires pelo.nativebridge;

    opens pelo.consumer to pelo.nativebridge;
}
