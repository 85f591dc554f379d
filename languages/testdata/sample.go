package main

import "fmt"

import (
	"os"
	str "strings"
)

const Limit = 10

const (
	A = iota
	B
)

type Point struct {
	X, Y int
}

type Shape interface {
	Area() float64
}

type Name string

// Scale multiplies both coordinates.
func (p *Point) Scale(k int) Point {
	return Point{p.X * k, p.Y * k}
}

func main() {
	p := Point{1, 2}
	fmt.Println(p.Scale(Limit), str.ToUpper(os.Args[0]))
	run()
}

func run() {}
