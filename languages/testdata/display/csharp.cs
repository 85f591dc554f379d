using static System.Math;
using System
    .Text;

namespace Shop
{
    [Serializable]
    public partial class Order : Base, IOrder
    {
        private static readonly List<int> a, b;
        public static event EventHandler Changed;
        public int c, d, e;
        int f, g;
        public void Save() { }
        public Task<T> Find<T>(this string s, ref int count = 0, params object[] args) => null;
        public int Count { get; private set; }
        public string Name => "x";
        public string this[int i] => "";
        public Order() { }
        ~Order() { }
        public static implicit operator int(Order o) => 0;
        public (int, string) Pair() => (1, "");
        public int Long(string s = "a very long default value text that goes on") => 0;
        void IDisposable.Dispose() { }
    }

    public record struct Point(int X, int Y) : IPoint;
    public record Line(int Qty);
    public interface IRepository<T> { }
    public enum Level : byte { A = 1, B, C, D, E, F, G, H }
    public delegate int Comparison<T>(T a, T b);
    public delegate void Notify(string message);
}
