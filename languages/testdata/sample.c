/*
 * Small C source whose symbols the language table test lists by kind, name and line, so inserting
 * or moving lines shifts the expected numbers.
 */
#include <stdio.h>
#include "list.h"

typedef unsigned long size_type;
typedef int (*compare_fn)(const void *, const void *);

struct node {
    int value;
    struct node *next;
};

/* Expected as kind struct. */
union number {
    int i;
    double d;
};

enum color { RED, GREEN };

/** Sum of the list. */
static int sum(const struct node *head) {
    int total = 0;
    for (; head; head = head->next) total += head->value;
    return total;
}

char *dup_name(const char *name);
char **split(char *text, size_type *count);

int main(void) {
    struct node n = {1, NULL};
    printf("%d\n", sum(&n));
    return 0;
}
