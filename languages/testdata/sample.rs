use std::collections::HashMap;
use crate::util::{parse, Token};

/// A point in the plane.
/// Both coordinates are finite.
#[derive(Debug, Clone)]
pub struct Point {
    pub x: f64,
    y: f64,
}

pub(crate) enum Shape {
    Circle(Point),
    Square { side: f64 },
}

pub trait Area {
    fn area(&self) -> f64;
}

impl Area for Shape {
    fn area(&self) -> f64 {
        match self {
            Shape::Circle(p) => p.x * std::f64::consts::PI,
            Shape::Square { side } => side * side,
        }
    }
}

const LIMIT: usize = 10;
pub static GREETING: &str = "hi";
type Index = HashMap<String, Point>;

mod inner {
    pub fn helper() -> u32 {
        a::b::c();
        compute(1).unwrap_or(0)
    }
}

fn build() -> std::collections::BTreeSet<u8> {
    std::collections::BTreeSet::new()
}

fn main() {
    let idx: Index = Index::new();
    let s = Shape::Square { side: 2.0 };
    println!("{} {}", s.area(), idx.len());
    inner::helper();
}
