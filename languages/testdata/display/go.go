package main

import "context"

const short = "exactly thirty chars long!!!"
const Long = "a value that is quite a bit longer than thirty"

type Server struct {
	Name string
	http.Handler
	a, b int
	c    int
	d    int
	e    int
	f    int
}

type Shape interface {
	Area() float64
	Perimeter() float64
	Scale(k int)
	fmt.Stringer
}

type Empty interface{}

func (s *Server) Serve(ctx context.Context, opts ...Option) (int, error) { return 0, nil }

func helper(int, string) {}

func pair(a, b int) {}

func Δelta() {}

func Ωmega() {}

func _hidden() {}
