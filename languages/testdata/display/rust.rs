use std::io;
pub(crate) fn scoped() {}
crate fn odd() {}
pub async fn f(&self, x: i32, y: &str) -> Result<(), Error> { Ok(()) }
fn g(self: Box<Self>) {}
fn h(mut self) {}
pub struct Seven { a: u8, b: u8, c: u8, d: u8, e: u8, f: u8, g: u8 }
struct Tuple(u8, u8);
enum Nine { A, B, C, D, E, F, G, H, I }
pub trait Shape { fn area(&self) -> f64; fn name(&self) -> String { String::new() } fn id(&self) -> u32 { 0 } }
impl Shape for Circle { fn area(&self) -> f64 { 1.0 } }
impl Circle {}
pub const MAX: usize = 10;
static NAME: &str = "x";
pub type Map = std::collections::HashMap<u8, u8>;
mod inner {}
