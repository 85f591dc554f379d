/*
 * One-line C declarations in varied forms. Struct six has six fields in five declarations, because
 * x and y share one.
 */
#include <stdio.h>
static const char **name_of(int id, ...);
void run(void) { }
int main(int argc, char *argv[]) { return 0; }
int f(struct point);
struct seven { int a; int b; int c; int d; int e; int f; int g; };
struct six { int x, y; int c; int d; int e; int f; };
union number { int i; struct a_struct_type_name_that_is_rather_long *p; };
enum big { A = 1 << 4, B, C, D, E, F, G, H };
typedef struct { int x; } point_t;
typedef struct point point2_t;
typedef unsigned long size_type;
typedef void (*cb)(int);
