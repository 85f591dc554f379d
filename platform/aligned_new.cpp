#include "platform/aligned_buffer.h"

#include <cstdlib>
#include <new>

#if KESTROVA_ALIGNED_NEW
// Large blocks from `new` start on a cache line (see kAlignedNewFrom); smaller ones come from
// malloc as they would anyway. The standard library's `operator delete` gives every block back
// with free, which takes both kinds; the array and no-throw forms of `new` call this one. In a
// file of its own, so that the linker takes it only into a program that has no `operator new`
// of its own (a test that watches every allocation keeps its own).
void* operator new(std::size_t n) {
    if (n == 0) n = 1;
    for (;;) {
        void* p = nullptr;
        if (n < kestrova::platform::kAlignedNewFrom) {
            p = std::malloc(n);
        } else if (::posix_memalign(&p, kestrova::platform::kCacheLineBytes, n) != 0) {
            p = nullptr;
        }
        if (p != nullptr) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif
