/*
 * Small C++ source whose symbols the language table test lists by kind, name and line, so moving
 * lines shifts the expected numbers.
 */
#include <vector>
#include "widget.hpp"

namespace ui::detail {

using Size = unsigned long;
typedef int Id;
typedef void (*Callback)(int);

template <class T>
class Box {
  public:
    T& get();
    Size size() const { return items_.size(); }

  private:
    std::vector<T> items_;
};

template <>
class Box<bool> {};

struct Point {
    int x, y;
};

union Value {
    int i;
    float f;
};

enum Color { Red, Green };

}  // namespace ui::detail

// Expected as plain find, without the Widget qualifier.
int* Widget::find(int key) {
    return lookup(key);
}

bool operator==(const Point& a, const Point& b) {
    return a.x == b.x;
}

int main() {
    // Local prototype, absent from the expected symbols.
    int helper(int);
    ui::detail::Box<int> box;
    std::max<int>(1, 2);
    ns::inner::run();
    box.size();
    return helper(3);
}
