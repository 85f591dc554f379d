/*
 * C++ declarations in varied forms: out-of-class, pure virtual, deleted and defaulted members, a
 * trailing return type, templates, a specialization, and a struct with eight fields and three
 * methods.
 */
#include "widget.hpp"
const std::string& Widget::title() const noexcept { return t_; }
class Canvas;
class Shape : public Base, private Mixin {
  public:
    virtual void draw(Canvas& c) const override = 0;
    Shape(const Shape&) = delete;
    Shape() = default;
    auto size() const -> std::size_t;
    int x, y;
    void (*cb)(int);
};
template <class T>
T max_of(T a, T b) { return a; }
struct Point final { int x; };
template <>
class Box<int> { };
struct Many { int a; int b; int c; int d; int e; int f; int g; int h; void m1(); void m2(); void m3(); };
enum class Color : uint8_t { Red, Green };
template <class T>
using Callback = std::function<void(T)>;
namespace a::b { }
typedef int Id;
