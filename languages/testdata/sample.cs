using System;
using Json = System.Text.Json;

namespace Shop.Orders
{
    [Serializable]
    public class Order : IComparable<Order>
    {
        public int Id { get; set; }
        public event EventHandler Changed;
        public event EventHandler Saved { add { } remove { } }

        public Order(int id) { Id = id; }
        ~Order() { }

        public int this[int i] => i;

        public static Order operator +(Order a, Order b) => new Order(a.Id + b.Id);
        public static implicit operator int(Order o) => o.Id;

        public int CompareTo(Order other)
        {
            int Local() => nameof(other).Length;
            Console.WriteLine(Local());
            return other?.Compare<int>(Id) ?? 0;
        }
    }

    public record Line(int Qty);
    public struct Money { }
    public interface IPriced { }
    public enum State { Open, Closed }
    public delegate void Notify(string message);
}
