// The demo's domain object: fields of every type, a list and a text with non-ASCII characters.
package pelo.demo;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/** A customer order, as an application would keep it; native code reaches every member by name. */
public class Order {
    public long id = 4_711_000_000L;
    public int quantity = 3;
    public double price = 19.99;
    public float discount = 0.1f;
    public short priority = 2;
    public char grade = 'A';
    public byte region = 7;
    public boolean express = true;
    public boolean giftWrap;
    public boolean paid = true;
    public boolean fragile;
    public String customer = "Zo\u00eb M\u00fcller-\u0141ukasiewicz";
    public String city = "K\u00f8benhavn";
    public List<String> items = new ArrayList<>(List.of("caf\u00e9 cups", "na\u00efve art print"));
    public int[] scores = {};

    public Order() {}

    public Order(long id, String customer) {
        this.id = id;
        this.customer = customer;
    }

    public double total() {
        return Math.round(quantity * price * (1 - discount) * 100) / 100.0;
    }

    public void addItem(String item) {
        items.add(item);
    }

    public int itemCount() {
        return items.size();
    }

    public static double taxRate(String country) {
        return country.equals("DK") ? 0.25 : 0.19;
    }

    public static int sum(int[] values) {
        int total = 0;
        for (int v : values) {
            total += v;
        }
        return total;
    }

    @Override
    public String toString() {
        return String.format(Locale.ROOT,
            "Order #%d: %d x %.2f, discount %.2f, priority %d, grade %c, region %d, express %b, gift wrap %b,"
                + " paid %b, fragile %b, customer \"%s\" in %s, items %s, scores %s",
            id, quantity, price, discount, priority, grade, region, express, giftWrap, paid, fragile, customer, city,
            items, java.util.Arrays.toString(scores));
    }
}
