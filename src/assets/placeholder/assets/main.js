// Stand-in for the interface bundle until the interface is built.
const root = document.getElementById("root");
if (root) {
  const h = document.createElement("h1");
  h.textContent = "Quillet";
  const p = document.createElement("p");
  p.textContent = "The interface has not been built.";
  root.append(h, p);
}
