// Display records of every language's extractor against records written out from the rules,
// the dispatch and its helpers, and the round trip of every record through the stored form.

#include <gtest/gtest.h>

#include <set>

#include "languages/display_extract.h"
#include "languages/display_helpers.h"
#include "languages/fold.h"
#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// One expected symbol. Language and file choose the fixture to parse; line, name and record are
// joined into a single text and compared with what the extractor produced. The table fills this
// struct by position, so changing the order of the fields means changing the rows too.
struct DisplayCase {
    // Passed to the test extractor as the configuration name. It also forms the first half of a
    // "language:file" key that is split at the first colon, so it must not contain a colon itself.
    std::string language;
    std::string file;  // under testdata/display
    std::uint64_t line;
    // The symbol's own name, which can differ from the label. The CSS name "root" has the label
    // ":root", and a TypeScript import keeps its quotes in the name while the label drops them.
    std::string name;
    // Compared as exact text, so the order of keys counts: label, badges, details. Empty badges
    // and details are left out altogether, as in {"label":"run()"}, and a row without a value has
    // no "value" key.
    std::string record;  // the stored JSON form
};

const std::vector<DisplayCase>& cases() {
    // Built on the first call and kept for the rest of the run, so the tests can call the function
    // in loops and hold references to its rows. Several values sit exactly at a width limit. The
    // Go constant short is 30 characters with its quotes and stays whole, while Long is cut to 27
    // characters plus three dots. The TypeScript alias Short has 50 characters (three times 12
    // plus 3, then 5) and stays whole, while Long keeps 47 plus the dots.
    static const std::
        vector<DisplayCase>
            all =
                {
                    {"c", "c.c", 1, "<stdio.h>", R"({"label":"#include <stdio.h>"})"},
                    {"c", "c.c", 2, "name_of",
                     R"({"label":"name_of() → const char **","badges":["declaration","static"],"details":[{"key":"id","value":"int","style":"param"},{"key":"...","style":"param"}]})"},
                    {"c", "c.c", 3, "run", "{\"label\":\"run()\"}"},
                    {"c", "c.c", 4, "main",
                     R"({"label":"main() → int","details":[{"key":"argc","value":"int","style":"param"},{"key":"argv","value":"char *[]","style":"param"}]})"},
                    {"c", "c.c", 5, "f",
                     R"({"label":"f() → int","badges":["declaration"],"details":[{"key":"struct point","style":"param"}]})"},
                    {"c", "c.c", 6, "seven",
                     R"({"label":"struct seven","badges":["7 fields"],"details":[{"key":"a","value":"int","style":"field"},{"key":"b","value":"int","style":"field"},{"key":"c","value":"int","style":"field"},{"key":"d","value":"int","style":"field"},{"key":"e","value":"int","style":"field"},{"key":"f","value":"int","style":"field"}]})"},
                    {"c", "c.c", 7, "six",
                     R"({"label":"struct six","details":[{"key":"x","value":"int","style":"field"},{"key":"y","value":"int","style":"field"},{"key":"c","value":"int","style":"field"},{"key":"d","value":"int","style":"field"},{"key":"e","value":"int","style":"field"},{"key":"f","value":"int","style":"field"}]})"},
                    {"c", "c.c", 8, "number",
                     R"({"label":"union number","details":[{"key":"i","value":"int","style":"field"},{"key":"p","value":"struct a_struct_type_name_that_is_rat...","style":"field"}]})"},
                    {"c", "c.c", 9, "big",
                     R"({"label":"enum big","badges":["8 values"],"details":[{"key":"A","value":"1 << 4","style":"field"},{"key":"B","style":"field"},{"key":"C","style":"field"},{"key":"D","style":"field"},{"key":"E","style":"field"},{"key":"F","style":"field"}]})"},
                    {"c", "c.c", 10, "point_t",
                     R"({"label":"typedef point_t","details":[{"key":"type","value":"struct {…}","style":"field"}]})"},
                    {"c", "c.c", 11, "point2_t",
                     R"({"label":"typedef point2_t","details":[{"key":"type","value":"struct point","style":"field"}]})"},
                    {"c", "c.c", 12, "size_type",
                     R"({"label":"typedef size_type","details":[{"key":"type","value":"unsigned long","style":"field"}]})"},
                    {"c", "c.c", 13, "cb",
                     "{\"label\":\"typedef cb\",\"details\":[{\"key\":\"type\",\"value\":\"void "
                     "(*)(int)\",\"style\":\"field\"}]}"},
                    {"cpp", "cpp.cpp", 1, "\"widget.hpp\"",
                     R"({"label":"#include \"widget.hpp\""})"},
                    {"cpp", "cpp.cpp", 2, "title",
                     R"({"label":"Widget::title() → const std::string &","badges":["const","noexcept"]})"},
                    {"cpp", "cpp.cpp", 4, "Shape",
                     R"({"label":"class Shape","badges":["5 methods"],"details":[{"key":"bases","value":"public Base, private Mixin","style":"field"},{"key":"x","value":"int","style":"field"},{"key":"y","value":"int","style":"field"}]})"},
                    {"cpp", "cpp.cpp", 6, "draw",
                     "{\"label\":\"draw()\",\"badges\":[\"declaration\",\"virtual\",\"const\","
                     "\"override\",\"pure "
                     "virtual\"],\"details\":[{\"key\":\"c\",\"value\":\"Canvas "
                     "&\",\"style\":\"param\"}]}"},
                    {"cpp", "cpp.cpp", 7, "Shape",
                     "{\"label\":\"Shape()\",\"badges\":[\"= "
                     "delete\"],\"details\":[{\"key\":\"const Shape&\",\"style\":\"param\"}]}"},
                    {"cpp", "cpp.cpp", 8, "Shape",
                     "{\"label\":\"Shape()\",\"badges\":[\"= default\"]}"},
                    {"cpp", "cpp.cpp", 9, "size",
                     R"({"label":"size() → std::size_t","badges":["declaration","const"]})"},
                    {"cpp", "cpp.cpp", 14, "max_of",
                     R"({"label":"max_of() → T","badges":["template"],"details":[{"key":"a","value":"T","style":"param"},{"key":"b","value":"T","style":"param"}]})"},
                    {"cpp", "cpp.cpp", 15, "Point",
                     R"({"label":"struct Point","badges":["final"],"details":[{"key":"x","value":"int","style":"field"}]})"},
                    {"cpp", "cpp.cpp", 17, "Box",
                     R"({"label":"class Box<int>","badges":["template"]})"},
                    {"cpp", "cpp.cpp", 18, "Many", R"({"label":"struct Many","badges":["8 fields","3 methods"],"details":[{"key":"a","value":"int","style":"field"},{"key":"b","value":"int","style":"field"},{"key":"c","value":"int","style":"field"},{"key":"d","value":"int","style":"field"},{"key":"e","value":"int","style":"field"},{"key":"f","value":"int","style":"field"}]})"},
                    {"cpp", "cpp.cpp", 18, "m1",
                     "{\"label\":\"m1()\",\"badges\":[\"declaration\"]}"},
                    {"cpp", "cpp.cpp", 18, "m2",
                     "{\"label\":\"m2()\",\"badges\":[\"declaration\"]}"},
                    {"cpp", "cpp.cpp", 18, "m3",
                     "{\"label\":\"m3()\",\"badges\":[\"declaration\"]}"},
                    {"cpp", "cpp.cpp", 19, "Color",
                     R"({"label":"enum class Color","badges":[": uint8_t"],"details":[{"key":"Red","style":"field"},{"key":"Green","style":"field"}]})"},
                    {"cpp", "cpp.cpp", 21, "Callback",
                     R"({"label":"using Callback","badges":["template"],"details":[{"key":"type","value":"std::function<void(T)>","style":"field"}]})"},
                    {"cpp", "cpp.cpp", 22, "a::b", R"({"label":"namespace a::b"})"},
                    {"cpp", "cpp.cpp", 23, "Id",
                     R"({"label":"typedef Id","details":[{"key":"type","value":"int","style":"field"}]})"},
                    {"css", "css.css", 1, "\"theme.css\"", R"({"label":"@import \"theme.css\""})"},
                    {"css", "css.css", 2, "root",
                     R"({"label":":root","details":[{"key":"--gap","value":"4px","style":"property"},{"key":"--accent","value":"red","style":"property"}]})"},
                    {"css", "css.css", 3, "btn",
                     R"({"label":".btn","details":[{"key":"color","value":"red","style":"property"},{"key":"margin","value":"4px 8px !important","style":"property"}]})"},
                    {"css", "css.css", 4, "hero",
                     "{\"label\":\"#hero\",\"details\":[{\"key\":\"background\",\"value\":\"url("
                     "http://x/"
                     "y.png)\",\"style\":\"property\"},{\"key\":\"content\",\"value\":\"\\\"a:"
                     "b\\\"\",\"style\":\"property\"}]}"},
                    {"css", "css.css", 5, "many",
                     R"({"label":".many","details":[{"key":"a","value":"1","style":"property"},{"key":"b","value":"2","style":"property"},{"key":"c","value":"3","style":"property"},{"key":"d","value":"4","style":"property"},{"key":"e","value":"5","style":"property"},{"key":"f","value":"6","style":"property"}]})"},
                    {"css", "css.css", 6, "semi",
                     R"({"label":".semi","details":[{"key":"color","value":"red","style":"property"}]})"},
                    {"css", "css.css", 7, "wrap",
                     R"({"label":".wrap","details":[{"key":"color","value":"blue","style":"property"}]})"},
                    {"css", "css.css", 7, "inner",
                     R"({"label":".inner","details":[{"key":"color","value":"blue","style":"property"}]})"},
                    {"css", "css.css", 8, "spin",
                     R"({"label":"@keyframes spin","badges":["animation"]})"},
                    {"csharp", "csharp.cs", 1, "System.Math",
                     R"({"label":"using static System.Math"})"},
                    {"csharp", "csharp.cs", 2, "System .Text", R"({"label":"using System .Text"})"},
                    {"csharp", "csharp.cs", 5, "Shop", R"({"label":"namespace Shop"})"},
                    {"csharp", "csharp.cs", 7, "Order",
                     R"({"label":"class Order","badges":["[Serializable]","public","partial","8 fields","8 methods","3 properties"],"details":[{"key":"bases","value":"Base, IOrder","style":"field"},{"key":"a","value":"static List<int>","style":"field"},{"key":"b","value":"static List<int>","style":"field"},{"key":"Changed","value":"static event EventHandler","style":"field"},{"key":"c","value":"int","style":"field"},{"key":"d","value":"int","style":"field"},{"key":"e","value":"int","style":"field"}]})"},
                    {"csharp", "csharp.cs", 14, "Save",
                     "{\"label\":\"Save()\",\"badges\":[\"public\"]}"},
                    {"csharp", "csharp.cs", 15, "Find",
                     R"({"label":"Find<T>() → Task<T>","badges":["public"],"details":[{"key":"s","value":"this string","style":"param"},{"key":"count","value":"ref int = 0","style":"param"},{"key":"args","value":"params object[]","style":"param"}]})"},
                    {"csharp", "csharp.cs", 16, "Count",
                     R"({"label":"Count → int","badges":["property","public","get","private set"]})"},
                    {"csharp", "csharp.cs", 17, "Name",
                     R"({"label":"Name → string","badges":["property","public","get"]})"},
                    {"csharp", "csharp.cs", 18, "this[]",
                     R"({"label":"this[] → string","badges":["indexer","public","get"],"details":[{"key":"i","value":"int","style":"param"}]})"},
                    {"csharp", "csharp.cs", 19, "Order",
                     "{\"label\":\"Order()\",\"badges\":[\"constructor\",\"public\"]}"},
                    {"csharp", "csharp.cs", 20, "~Order",
                     "{\"label\":\"~Order()\",\"badges\":[\"finalizer\"]}"},
                    {"csharp", "csharp.cs", 21, "implicit operator int",
                     "{\"label\":\"implicit operator "
                     "int()\",\"badges\":[\"public\",\"static\"],\"details\":[{\"key\":\"o\","
                     "\"value\":\"Order\",\"style\":\"param\"}]}"},
                    {"csharp", "csharp.cs", 22, "Pair",
                     "{\"label\":\"Pair() \u2192 (int, string)\",\"badges\":[\"public\"]}"},
                    {"csharp", "csharp.cs", 23, "Long",
                     R"({"label":"Long() → int","badges":["public"],"details":[{"key":"s","value":"string = \"a very long default value ...","style":"param"}]})"},
                    {"csharp", "csharp.cs", 24, "Dispose", "{\"label\":\"IDisposable.Dispose()\"}"},
                    {"csharp", "csharp.cs", 27, "Point",
                     R"({"label":"record struct Point","badges":["public"],"details":[{"key":"X","value":"int","style":"param"},{"key":"Y","value":"int","style":"param"},{"key":"bases","value":"IPoint","style":"field"}]})"},
                    {"csharp", "csharp.cs", 28, "Line",
                     R"({"label":"record Line","badges":["public"],"details":[{"key":"Qty","value":"int","style":"param"}]})"},
                    {"csharp", "csharp.cs", 29, "IRepository",
                     R"({"label":"interface IRepository<T>","badges":["public"]})"},
                    {"csharp", "csharp.cs", 30, "Level", R"({"label":"enum Level","badges":[": byte","public","8 values"],"details":[{"key":"A","value":"1","style":"field"},{"key":"B","style":"field"},{"key":"C","style":"field"},{"key":"D","style":"field"},{"key":"E","style":"field"},{"key":"F","style":"field"}]})"},
                    {"csharp", "csharp.cs", 31, "Comparison",
                     R"({"label":"delegate Comparison<T>() → int","badges":["public"],"details":[{"key":"a","value":"T","style":"param"},{"key":"b","value":"T","style":"param"}]})"},
                    {"csharp", "csharp.cs", 32, "Notify",
                     "{\"label\":\"delegate "
                     "Notify()\",\"badges\":[\"public\"],\"details\":[{\"key\":\"message\","
                     "\"value\":\"string\",\"style\":\"param\"}]}"},
                    {"go", "go.go", 3, "\"context\"", R"({"label":"context"})"},
                    {"go", "go.go", 5, "short",
                     R"({"label":"const short","details":[{"key":"value","value":"\"exactly thirty chars long!!!\"","style":"field"}]})"},
                    {"go", "go.go", 6, "Long",
                     R"({"label":"const Long","badges":["exported"],"details":[{"key":"value","value":"\"a value that is quite a bi...","style":"field"}]})"},
                    {"go", "go.go", 8, "Server",
                     R"({"label":"type Server struct","badges":["exported","7 fields"],"details":[{"key":"Name","value":"string","style":"field"},{"key":"","value":"http.Handler","style":"field"},{"key":"a","value":"int","style":"field"},{"key":"c","value":"int","style":"field"},{"key":"d","value":"int","style":"field"},{"key":"e","value":"int","style":"field"}]})"},
                    {"go", "go.go", 18, "Shape",
                     R"({"label":"type Shape interface","badges":["exported","4 methods"]})"},
                    {"go", "go.go", 25, "Empty",
                     R"({"label":"type Empty interface","badges":["exported"]})"},
                    {"go", "go.go", 27, "Serve",
                     "{\"label\":\"func Serve \u2192 (int, "
                     "error)\",\"badges\":[\"exported\"],\"details\":[{\"key\":\"(s "
                     "*Server)\",\"style\":\"receiver\"},{\"key\":\"ctx\",\"value\":\"context."
                     "Context\",\"style\":\"param\"}]}"},
                    {"go", "go.go", 29, "helper", R"({"label":"func helper"})"},
                    {"go", "go.go", 31, "pair",
                     R"({"label":"func pair","details":[{"key":"a","value":"int","style":"param"}]})"},
                    {"go", "go.go", 33, "Δelta", R"({"label":"func Δelta","badges":["exported"]})"},
                    {"go", "go.go", 35, "Ωmega", R"({"label":"func Ωmega","badges":["exported"]})"},
                    {"go", "go.go", 37, "_hidden", R"({"label":"func _hidden"})"},
                    {"rust", "rust.rs", 1, "std::io", R"({"label":"use std::io"})"},
                    {"rust", "rust.rs", 2, "scoped", R"({"label":"fn scoped","badges":["pub"]})"},
                    {"rust", "rust.rs", 3, "odd", R"({"label":"fn odd"})"},
                    {"rust", "rust.rs", 4, "f",
                     R"({"label":"fn f → Result<(), Error>","badges":["pub","async"],"details":[{"key":"&self","style":"receiver"},{"key":"x","value":"i32","style":"param"},{"key":"y","value":"&str","style":"param"}]})"},
                    {"rust", "rust.rs", 5, "g",
                     R"({"label":"fn g","details":[{"key":"self","style":"receiver"}]})"},
                    {"rust", "rust.rs", 6, "h",
                     R"({"label":"fn h","details":[{"key":"mut self","style":"receiver"}]})"},
                    {"rust", "rust.rs", 7, "Seven",
                     R"({"label":"struct Seven","badges":["pub","7 fields"],"details":[{"key":"a","value":"u8","style":"field"},{"key":"b","value":"u8","style":"field"},{"key":"c","value":"u8","style":"field"},{"key":"d","value":"u8","style":"field"},{"key":"e","value":"u8","style":"field"},{"key":"f","value":"u8","style":"field"}]})"},
                    {"rust", "rust.rs", 8, "Tuple", R"({"label":"struct Tuple"})"},
                    {"rust", "rust.rs", 9, "Nine",
                     R"({"label":"enum Nine","badges":["9 variants"],"details":[{"key":"A","style":"variant"},{"key":"B","style":"variant"},{"key":"C","style":"variant"},{"key":"D","style":"variant"},{"key":"E","style":"variant"},{"key":"F","style":"variant"},{"key":"G","style":"variant"},{"key":"H","style":"variant"}]})"},
                    {"rust", "rust.rs", 10, "Shape",
                     R"({"label":"trait Shape","badges":["pub","3 methods"]})"},
                    {"rust", "rust.rs", 10, "name",
                     R"({"label":"fn name → String","details":[{"key":"&self","style":"receiver"}]})"},
                    {"rust", "rust.rs", 10, "id",
                     R"({"label":"fn id → u32","details":[{"key":"&self","style":"receiver"}]})"},
                    {"rust", "rust.rs", 11, "Circle",
                     R"({"label":"impl Shape for Circle","badges":["1 methods"]})"},
                    {"rust", "rust.rs", 11, "area",
                     R"({"label":"fn area → f64","details":[{"key":"&self","style":"receiver"}]})"},
                    {"rust", "rust.rs", 12, "Circle", R"({"label":"impl Circle"})"},
                    {"rust", "rust.rs", 13, "MAX",
                     R"({"label":"const MAX","badges":["pub"],"details":[{"key":"type","value":"usize","style":"field"}]})"},
                    {"rust", "rust.rs", 14, "NAME", R"({"label":"static NAME"})"},
                    {"rust", "rust.rs", 15, "Map", R"({"label":"type Map","badges":["pub"]})"},
                    {"rust", "rust.rs", 16, "inner", R"({"label":"mod inner"})"},
                    {"typescript", "typescript.ts", 1, "'./util'", R"({"label":"./util"})"},
                    {"typescript", "typescript.ts", 2, "f",
                     R"({"label":"function f","badges":["export"],"details":[{"key":"a","value":"number","style":"param"},{"key":"b?","value":"string","style":"param"},{"key":"...rest","value":"number[]","style":"param"}]})"},
                    {"typescript", "typescript.ts", 3, "Store",
                     R"({"label":"class Store","badges":["3 methods"]})"},
                    {"typescript", "typescript.ts", 4, "load",
                     R"({"label":"load","badges":["async"]})"},
                    {"typescript", "typescript.ts", 5, "save", R"({"label":"save"})"},
                    {"typescript", "typescript.ts", 6, "constructor",
                     R"({"label":"constructor","badges":["constructor"]})"},
                    {"typescript", "typescript.ts", 9, "twice",
                     R"({"label":"const twice","badges":["export"]})"},
                    {"typescript", "typescript.ts", 9, "twice",
                     R"({"label":"function twice","badges":["async"],"details":[{"key":"n","value":"number","style":"param"}]})"},
                    {"typescript", "typescript.ts", 10, "MAX",
                     R"({"label":"const MAX","badges":["export"],"details":[{"key":"type","value":"number","style":"field"}]})"},
                    {"typescript", "typescript.ts", 11, "flag", R"({"label":"let flag"})"},
                    {"typescript", "typescript.ts", 12, "Big",
                     R"({"label":"enum Big","details":[{"key":"A","style":"variant"},{"key":"B","style":"variant"},{"key":"C","style":"variant"},{"key":"D","style":"variant"},{"key":"E","style":"variant"},{"key":"F","style":"variant"},{"key":"G","style":"variant"},{"key":"H","style":"variant"}]})"},
                    {"typescript", "typescript.ts", 13, "Shape",
                     R"({"label":"interface Shape","badges":["3 fields"],"details":[{"key":"extends","value":"Base, Other","style":"base"}]})"},
                    {"typescript", "typescript.ts", 14, "Empty", R"({"label":"interface Empty"})"},
                    {"typescript", "typescript.ts", 15, "Impl",
                     R"({"label":"class Impl","details":[{"key":"extends","value":"Shape","style":"base"}]})"},
                    {"typescript", "typescript.ts", 16, "Long",
                     R"({"label":"type Long","details":[{"key":"=","value":"\"aaaaaaaaaa\" | \"bbbbbbbbbb\" | \"cccccccccc\" | \"d...","style":"field"}]})"},
                    {"typescript", "typescript.ts", 17, "Short",
                     R"({"label":"type Short","details":[{"key":"=","value":"\"aaaaaaaaaa\" | \"bbbbbbbbbb\" | \"cccccccccc\" | \"ddd\"","style":"field"}]})"},
                    {"typescript", "typescript.ts", 18, "untyped",
                     R"({"label":"function untyped","details":[{"key":"p","style":"param"}]})"},
                    {"javascript", "javascript.js", 1, "\"./lib\"", R"({"label":"./lib"})"},
                    {"javascript", "javascript.js", 2, "gen",
                     R"({"label":"function gen","badges":["export","async","generator"],"details":[{"key":"a","value":"1","style":"param"},{"key":"...rest","style":"param"}]})"},
                    {"javascript", "javascript.js", 3, "f",
                     R"({"label":"f","badges":["export","async"],"details":[{"key":"a","style":"param"},{"key":"{ ... }","style":"param"},{"key":"[ ... ]","style":"param"}]})"},
                    {"javascript", "javascript.js", 3, "f",
                     R"({"label":"const f","badges":["export"]})"},
                    {"javascript", "javascript.js", 4, "g", R"({"label":"g"})"},
                    {"javascript", "javascript.js", 4, "g", R"({"label":"const g"})"},
                    {"javascript", "javascript.js", 5, "Base2",
                     R"({"label":"class Base2","badges":["4 methods"],"details":[{"key":"extends","value":"Base","style":"base"}]})"},
                    {"javascript", "javascript.js", 6, "size",
                     R"({"label":"size","badges":["getter"]})"},
                    {"javascript", "javascript.js", 7, "size",
                     R"({"label":"size","badges":["setter"],"details":[{"key":"v","style":"param"}]})"},
                    {"javascript", "javascript.js", 8, "other", R"({"label":"other"})"},
                    {"javascript", "javascript.js", 9, "constructor",
                     R"({"label":"constructor","badges":["constructor"]})"},
                    {"javascript", "javascript.js", 11, "N",
                     R"({"label":"const N","details":[{"key":"value","value":"42","style":"field"}]})"},
                    {"javascript", "javascript.js", 12, "flag",
                     R"({"label":"let flag","details":[{"key":"value","value":"true","style":"field"}]})"},
                    {"javascript", "javascript.js", 13, "LONG",
                     R"({"label":"const LONG","details":[{"key":"value","value":"\"a string literal of forty ...","style":"field"}]})"},
                    {"javascript", "javascript.js", 14, "A",
                     "{\"label\":\"const A\",\"details\":[{\"key\":\"value\",\"value\":\"[...] (3 "
                     "items)\",\"style\":\"field\"}]}"},
                    {"javascript", "javascript.js", 15, "O",
                     "{\"label\":\"const O\",\"details\":[{\"key\":\"value\",\"value\":\"{...} (2 "
                     "keys)\",\"style\":\"field\"}]}"},
                    {"javascript", "javascript.js", 16, "E",
                     "{\"label\":\"const E\",\"details\":[{\"key\":\"value\",\"value\":\"{...} (0 "
                     "keys)\",\"style\":\"field\"}]}"},
                    {"javascript", "javascript.js", 17, "M",
                     "{\"label\":\"const M\",\"details\":[{\"key\":\"value\",\"value\":\"new "
                     "Map()\",\"style\":\"field\"}]}"},
                    {"javascript", "javascript.js", 18, "R",
                     "{\"label\":\"const "
                     "R\",\"details\":[{\"key\":\"value\",\"value\":\"compute()\",\"style\":"
                     "\"field\"}]}"},
                    {"javascript", "javascript.js", 19, "S",
                     "{\"label\":\"const "
                     "S\",\"details\":[{\"key\":\"value\",\"value\":\"a.b.c()\",\"style\":"
                     "\"field\"}]}"},
                    {"javascript", "javascript.js", 20, "D", R"({"label":"const D"})"},
                    {"javascript", "javascript.js", 21, "withDefault",
                     R"({"label":"function withDefault","details":[{"key":"{a, b}","value":"{}","style":"param"}]})"},
                    {"python", "python.py", 1, "os.path", R"({"label":"import os.path"})"},
                    {"python", "python.py", 2, "collections", R"({"label":"import collections"})"},
                    {"python", "python.py", 5, "Shape",
                     R"({"label":"class Shape","badges":["4 methods"],"details":[{"key":"base","value":"Base","style":"base"},{"key":"base","value":"mod.Mixin","style":"base"}]})"},
                    {"python", "python.py", 6, "area",
                     R"({"label":"def area","details":[{"key":"self","style":"receiver"},{"key":"scale","value":"1.0","style":"param"},{"key":"*args","style":"param"},{"key":"**kwargs","style":"param"}]})"},
                    {"python", "python.py", 9, "load",
                     R"({"label":"def load","badges":["async"],"details":[{"key":"cls","style":"receiver"},{"key":"self","style":"receiver"},{"key":"*items","value":"int","style":"param"}]})"},
                    {"python", "python.py", 13, "name",
                     R"({"label":"def name","details":[{"key":"self","style":"receiver"}]})"},
                    {"python", "python.py", 16, "__init__",
                     R"({"label":"def __init__","badges":["dunder"],"details":[{"key":"self","style":"receiver"}]})"},
                    {"python", "python.py", 20, "__", R"({"label":"def __","badges":["dunder"]})"},
                    {"python", "python.py", 24, "_private",
                     R"({"label":"def _private","details":[{"key":"a","style":"param"},{"key":"b","value":"2","style":"param"},{"key":"c","value":"3","style":"param"}]})"},
                    {"html", "html.html", 1, "html",
                     R"({"label":"<html>","details":[{"key":"lang","value":"en","style":"attribute"}]})"},
                    {"html", "html.html", 2, "head", R"({"label":"<head>"})"},
                    {"html", "html.html", 3, "meta",
                     R"({"label":"<meta>","details":[{"key":"charset","value":"utf-8","style":"attribute"}]})"},
                    {"html", "html.html", 4, "meta",
                     R"({"label":"<meta>","details":[{"key":"name","value":"description","style":"attribute"},{"key":"content","value":"Deals","style":"attribute"}]})"},
                    {"html", "html.html", 6, "body", R"({"label":"<body>"})"},
                    {"html", "html.html", 7, "a",
                     R"({"label":"<a>","details":[{"key":"href","value":"/x","style":"attribute"},{"key":"class","value":"btn","style":"attribute"},{"key":"id","value":"go","style":"attribute"},{"key":"title","value":"Go","style":"attribute"}]})"},
                    {"html", "html.html", 8, "p",
                     R"({"label":"<p>","details":[{"key":"text","value":"Hello world","style":"text"}]})"},
                    {"html", "html.html", 8, "b",
                     R"({"label":"<b>","details":[{"key":"text","value":"big","style":"text"}]})"},
                    {"html", "html.html", 9, "p",
                     R"({"label":"<p>","details":[{"key":"text","value":"Lorem ipsum dolor sit amet consectetur adipisci...","style":"text"}]})"},
                    {"html", "html.html", 10, "p", R"({"label":"<p>"})"},
                    {"html", "html.html", 11, "div", R"({"label":"<div>"})"},
                    {"html", "html.html", 12, "input",
                     R"({"label":"<input>","details":[{"key":"name","style":"attribute"},{"key":"value","value":"plain","style":"attribute"},{"key":"alt","value":"single","style":"attribute"}]})"},
                    {"html", "html.html", 13, "img", R"({"label":"<img>"})"},
                    {"html", "html.html", 14, "\"app.js\"", R"({"label":"app.js"})"},
                };
    return all;
}

// Parses each fixture once and compares everything it yields with the rows of the table. Since
// both sides are full lists, a symbol that is extra, absent or out of order fails the test just as
// a wrong record does. Adding a declaration to a fixture therefore means adding its row here.
TEST(DisplayExtractors, EverySymbolOfEachFixtureGetsItsRecord) {
    // The many rows of one fixture collapse into one key, which gives one parse per fixture. The
    // set is sorted, so fixtures run in alphabetical order of language and not in table order.
    std::set<std::string> files;
    for (const auto& c : cases()) files.insert(c.language + ":" + c.file);
    for (const std::string& key : files) {
        // "csharp:csharp.cs" splits into "csharp" and "csharp.cs". Both lines search for the first
        // colon, so a colon in the file name would stay with the file.
        std::string language = key.substr(0, key.find(':'));
        std::string file = key.substr(key.find(':') + 1);
        auto got = testing::extract(language, testing::testdata("display/" + file));
        // A syntax error in a fixture would change the tree and with it the records, so it is
        // reported by itself. As an expectation it does not stop the comparison below, which still
        // shows what came out.
        EXPECT_TRUE(got.diagnostics.empty()) << file << " is valid source";
        // Each symbol becomes one string, such as `3 run {"label":"run()"}`, so that a failed
        // comparison prints readable lines instead of raw structs.
        std::vector<std::string> want, have;
        for (const auto& c : cases()) {
            // The filter keeps the table's order, which is what makes the order of rows within a
            // fixture significant.
            if (c.language == language && c.file == file) {
                want.push_back(std::to_string(c.line) + " " + c.name + " " + c.record);
            }
        }
        for (const auto& s : got.symbols) {
            // This has to be an assertion: the next line dereferences the display, and a symbol
            // without one must end the test first.
            ASSERT_TRUE(s.display.has_value());
            have.push_back(std::to_string(s.line_start) + " " + s.name + " " + to_json(*s.display));
        }
        // Compares order as well as content; the file name in the message tells which fixture
        // failed.
        EXPECT_EQ(have, want) << file;
    }
}

// Finds the first node of `kind` in a pre-order walk.
TSNode find_kind(TSNode root, std::string_view kind) {
    // The cursor starts on the root, so the root itself is tested before anything below it. It
    // visits anonymous nodes too, so a keyword or punctuation kind can be searched for.
    ts::TreeCursor cursor(root);
    while (true) {
        if (ts::kind(cursor.node()) == kind) return cursor.node();
        // Going down comes before going sideways, which makes this pre-order: a match inside an
        // earlier child wins over a later sibling.
        if (cursor.first_child()) continue;
        // At a leaf, climbs until some ancestor has a next sibling. When the inner loop ends, the
        // cursor already stands on that sibling, and the outer loop tests it next.
        while (!cursor.next_sibling()) {
            // A tree-sitter cursor cannot climb above the node it started on, so a failed climb
            // means the whole subtree has been seen. The zeroed node is a null node, which callers
            // test with ts_node_is_null before using it.
            if (!cursor.parent()) return TSNode{};
        }
    }
}

// Calls the Python extractor directly with the node that wraps decorators and definition together.
// This checks that the extractor looks through the wrapper for the definition and still picks up
// the decorators around it.
TEST(DisplayExtractors, PythonDecoratedDefinitionShowsItsDecorators) {
    // Two decorated definitions in a row, a function and a class. The decorators with arguments
    // check that only the name is shown, so "@cache(maxsize=2)" becomes "@cache". The doubled sign
    // in "@@twice" is not Python syntax, and the badge is still expected to have a single one.
    std::string src =
        "@staticmethod\n@cache(maxsize=2)\nasync def run(x):\n    pass\n"
        "@dataclass(frozen=True)\n@@twice\nclass P:\n    def a(self): pass\n";
    // The nodes below belong to this tree, and their text is read from src by byte offset, so both
    // must stay alive and unchanged until the last check.
    auto tree = parse_tree(src, testing::config("python"));
    // The walk is pre-order, so this is the first decorated definition in the source: the function
    // run.
    TSNode fn = find_kind(tree->root(), "decorated_definition");
    // Stops here if the grammar has no such node, since a null node would make the checks that
    // follow meaningless.
    ASSERT_FALSE(ts_node_is_null(fn));
    // Decorators come first in source order, and async follows them although it belongs to the
    // inner definition.
    EXPECT_EQ(
        to_json(python::extract(SymbolKind::Function, fn, "run", src)),
        R"({"label":"def run","badges":["@staticmethod","@cache","async"],"details":[{"key":"x","style":"param"}]})");
    // The class is the next definition at module level, so it is reached as a sibling; find_kind
    // would only return the function again. The kind check below makes sure nothing else came in
    // between.
    TSNode cls = ts_node_next_named_sibling(fn);
    ASSERT_EQ(ts::kind(cls), "decorated_definition");
    // The method is counted through the wrapper as well. The badge text is pinned exactly, "1
    // methods" included.
    EXPECT_EQ(to_json(python::extract(SymbolKind::Class, cls, "P", src)),
              R"({"label":"class P","badges":["@dataclass","@twice","1 methods"]})");
    // Handed over with a kind its child does not have: only label and decorators.
    EXPECT_EQ(to_json(python::extract(SymbolKind::Class, fn, "run", src)),
              R"({"label":"class run","badges":["@staticmethod","@cache"]})");
}

// Folding moves small child elements into their parent as detail rows. The test runs the real HTML
// rules over a sample page and checks both sides: which symbols remain, and what the parent
// gained.
TEST(DisplayExtractors, FoldRulesReadTheHtmlRows) {
    const LanguageConfig& html = testing::config("html");
    auto got = testing::extract("html", testing::testdata("sample.html"));
    // Changes the symbols in place, with parents and relations passed along, so the lists read
    // below are the folded ones. The order of calls is fixed: extract, fold, then read.
    apply_fold_rules(got.symbols, got.parents, got.relations, html.fold_rules);
    auto lines = testing::symbol_lines(got.symbols);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"element html 2", "element head 3",
                                        "import \"style.css\" 6", "element body 8", "element div 9",
                                        "element a 10", "element img 11", "import \"app.js\" 13"}));
    EXPECT_EQ(
        to_json(*got.symbols[1].display),
        R"({"label":"<head>","details":[{"key":"charset","value":"utf-8","style":"folded","source":{"line":4,"column":2}},{"key":"title","value":"Shop","style":"folded","source":{"line":5,"column":2}},{"key":"stylesheet","value":"style.css","style":"folded","source":{"line":6,"column":2}}]})");
}

// Uses labels to tell which path was taken, because extractor and fallback word them differently
// for the same input.
TEST(DisplayDispatch, RoutesByExactLanguageName) {
    std::string src = "const a = 1;\n";
    auto tree = parse_tree(src, testing::config("javascript"));
    // The declarator `a = 1` does not contain the word const, which stands on the declaration
    // around it.
    TSNode decl = find_kind(tree->root(), "variable_declarator");
    // "jsx" shares the JavaScript extractor. The label proves it: the fallback has no prefix for a
    // constant and would have given only "a".
    EXPECT_EQ(extract_display("jsx", SymbolKind::Const, decl, "a", src, std::nullopt).label,
              "const a");
    // The capital letter matches no language, so the fallback answers with "fn a". It builds the
    // label from kind and name alone, and so it does not matter that the node is a JavaScript
    // declarator.
    EXPECT_EQ(extract_display("Rust", SymbolKind::Function, decl, "a", src, std::nullopt).label,
              "fn a");
}

// One fallback input with its expected stored form. There is no node or source here because the
// fallback reads neither.
struct FallbackCase {
    SymbolKind kind;
    std::string name;
    // The raw visibility text as it would stand in a source, blanks included; nullopt means the
    // symbol has none and so gets no badge.
    std::optional<std::string> visibility;
    std::string record;
};

// Covers the label prefixes and the edges of the visibility rule. Blanks around "pub(crate)" are
// trimmed before the match, "pu" is too short, "exported" passes because only its start is
// compared, and "private" gives no badge. The rows for Const and Animation show that a kind
// without a prefix keeps the bare name.
TEST(DisplayDispatch, FallbackLabelsAndBadges) {
    const std::vector<FallbackCase> table = {
        {SymbolKind::Element, "div", std::nullopt, R"({"label":"<div>"})"},
        {SymbolKind::Const, "MAX", std::nullopt, R"({"label":"MAX"})"},
        {SymbolKind::Function, "f", "  pub(crate) ", R"({"label":"fn f","badges":["pub"]})"},
        {SymbolKind::Struct, "S", "pu", R"({"label":"struct S"})"},
        {SymbolKind::Class, "C", "exported", R"({"label":"class C","badges":["export"]})"},
        {SymbolKind::Module, "m", "export default", R"({"label":"mod m","badges":["export"]})"},
        {SymbolKind::Trait, "T", "private", R"({"label":"trait T"})"},
        {SymbolKind::Impl, "I", std::nullopt, R"({"label":"impl I"})"},
        {SymbolKind::Interface, "J", std::nullopt, R"({"label":"interface J"})"},
        {SymbolKind::Enum, "E", std::nullopt, R"({"label":"enum E"})"},
        {SymbolKind::Animation, "spin", std::nullopt, R"({"label":"spin"})"},
    };
    // Each row is checked twice, first against the fallback itself and then through the
    // dispatcher, so an entry in the dispatch that caught the unknown name would show up. The
    // symbol name in the message tells which row failed.
    for (const auto& c : table) {
        EXPECT_EQ(to_json(fallback(c.kind, c.name, c.visibility)), c.record) << c.name;
        // Any configuration name outside the table takes the fallback too.
        std::string src = "x";
        // The parse only provides a real node to pass along. The fallback does not look at it, so
        // neither the grammar nor the one-letter source affects the result.
        auto tree = parse_tree(src, testing::config("rust"));
        EXPECT_EQ(
            to_json(extract_display("brainfuck", c.kind, tree->root(), c.name, src, c.visibility)),
            c.record);
    }
}

// Walks through the limits of clip: longer than the limit, exactly at it, characters of more than
// one byte, and limits too small for the dots.
TEST(DisplayHelpers, ClipCountsCharacters) {
    // Ten characters with a limit of 8: three are reserved for the dots, so five remain and the
    // result is exactly 8 long.
    EXPECT_EQ(clip("abcdefghij", 8), "abcde...");
    // A text of exactly the limit stays whole; the cut starts one character later.
    EXPECT_EQ(clip("abcdefgh", 8), "abcdefgh");
    // These five characters take ten bytes in UTF-8. Counting bytes would cut the text, counting
    // characters leaves it alone.
    EXPECT_EQ(clip("\u00e9\u00e9\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9\u00e9\u00e9\u00e9");
    // Six characters against a limit of 5 keep two, which are four bytes. Taking two bytes instead
    // would have left only one character.
    EXPECT_EQ(clip("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9...");
    // Below a limit of 3 no character is kept and the dots stand alone, so the result may be
    // longer than the limit.
    EXPECT_EQ(clip("abc", 2), "...");
    EXPECT_EQ(clip("abc", 0), "...");
    // An empty text fits even a limit of 0 and comes back before any dots are added.
    EXPECT_EQ(clip("", 0), "");
}

// Checks how the small node helpers behave at their edges, then the joining of C type pieces.
TEST(DisplayHelpers, TextAndChildByKind) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so it spoils the body's text but not that of
    // nodes beside it. The blank after the escape also ends it; a hexadecimal digit there would be
    // read as part of the escape.
    std::string src = "fn f() { \xff }";
    auto tree = parse_tree(src, testing::config("rust"));
    // The function is the only item in the source, so it is the root's first named child.
    TSNode fn = ts_node_named_child(tree->root(), 0);
    // The C interface takes the field name with its length, so 4 must match "body" if the name is
    // changed.
    TSNode body = ts_node_child_by_field_name(fn, "body", 4);
    // One bad byte empties the whole text; the valid part around it is not returned.
    EXPECT_EQ(text(body, src), "") << "not UTF-8";
    // The brace is an anonymous node whose kind is its own character. A search through named
    // children alone would not find it.
    auto brace = child_by_kind(body, "{");
    ASSERT_TRUE(brace.has_value()) << "anonymous children count";
    // Only the node's own bytes are checked: the brace can be read although the body around it
    // cannot.
    EXPECT_EQ(text(*brace, src), "{");
    EXPECT_FALSE(child_by_kind(fn, "identifier_that_is_not_there").has_value());
    // The identifier f lies inside the function, two levels below the root, and the search stops
    // at direct children.
    EXPECT_FALSE(child_by_kind(tree->root(), "identifier").has_value())
        << "grandchildren are not searched";
    // Pieces are joined with one space each, also before a pointer star.
    EXPECT_EQ(c::collapse({"const", "char", "*"}), "const char *");
    // Blanks inside a piece are squeezed too: the double space and the line break both become a
    // single space.
    EXPECT_EQ(c::collapse({"unsigned  long\nint"}), "unsigned long int");
    EXPECT_EQ(c::collapse({}), "");
    // Pieces made of blanks alone vanish and leave no separator behind, so the result is empty
    // just as for no pieces at all.
    EXPECT_EQ(c::collapse({" \t", ""}), "");
}

// Stores and reloads the record of each symbol in the sample and display fixtures. It does not
// judge whether a record is right, which the table test does for the display fixtures, only that
// nothing is lost between the record and its stored form.
TEST(DisplayRecords, EverySymbolOfEveryLanguageRoundTrips) {
    std::vector<std::pair<std::string, std::string>> files = testing::sample_files();
    // The display fixtures are added because they hold the unusual records, such as clipped values
    // and rows without a value. The TypeScript file is listed twice so that the tsx configuration
    // is exercised as well.
    files.insert(files.end(), {{"c", "display/c.c"},
                               {"cpp", "display/cpp.cpp"},
                               {"css", "display/css.css"},
                               {"csharp", "display/csharp.cs"},
                               {"go", "display/go.go"},
                               {"rust", "display/rust.rs"},
                               {"typescript", "display/typescript.ts"},
                               {"tsx", "display/typescript.ts"},
                               {"javascript", "display/javascript.js"},
                               {"python", "display/python.py"},
                               {"html", "display/html.html"}});
    // A set, since a language can come up for more than one file and should count once in the
    // check at the end.
    std::set<std::string> languages;
    std::size_t records = 0;
    for (const auto& [language, file] : files) {
        auto got = testing::extract(language, testing::testdata(file));
        // Without this, a fixture that yielded no symbols would skip the inner loop and pass
        // unnoticed.
        ASSERT_FALSE(got.symbols.empty()) << file;
        languages.insert(language);
        for (const auto& s : got.symbols) {
            // Must stop the test, because the lines below dereference the display. File and name
            // are in the message, as a failure could come from any fixture.
            ASSERT_TRUE(s.display.has_value()) << file << " " << s.name;
            // Tested apart from the round trip, since an empty label could survive that unchanged.
            EXPECT_FALSE(s.display->label.empty()) << file << " " << s.name;
            std::string json = to_json(*s.display);
            auto back = from_json(json);
            // The error is read only when the assertion fails, because the message after the macro
            // is not evaluated on success. That matters here: a result that holds a value has no
            // error to read.
            ASSERT_TRUE(back.has_value()) << json << ": " << back.error();
            // Compares the records themselves, so a field that gets lost or altered on the way
            // through the text is caught.
            EXPECT_EQ(*back, *s.display) << json;
            // Writing the reloaded record again must give the same text. This checks that the
            // stored form is stable and that repeated saving and loading does not drift.
            EXPECT_EQ(to_json(*back), json);
            ++records;
        }
    }
    // The added fixtures alone bring eleven names, with tsx counted apart from typescript. The
    // sample files must therefore add no other name, and a new language needs both a fixture here
    // and a higher number.
    EXPECT_EQ(languages.size(), 11u);
    // A floor on the total, so the test cannot pass on a handful of records if extraction starts
    // to yield far fewer symbols.
    EXPECT_GT(records, 200u);
}

}  // namespace
}  // namespace kestrova::languages
