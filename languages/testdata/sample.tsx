import React from "react";

interface Props {
  title: string;
}

export function Header({ title }: Props) {
  const label = title.toUpperCase();
  return <Banner text={label}>{title}<Icon name="star" /></Banner>;
}

const App = () => <Header title="Home" />;

export default App;

type Size = "s" | "m";
enum Tone { Light, Dark }

class Store {
  load(): void {
    Api.fetch(new Request());
    render();
  }
}
