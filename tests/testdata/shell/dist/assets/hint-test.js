// A screen whose whole area is one button with a native hint, as the home
// screen's Play is. A while after the pointer came to rest on it the page
// changes on its own, without any pointer event: "replace" puts another
// screen in its place (a Play that ends in another screen), "untitle"
// re-renders the button without its hint (a status re-render). The test
// looks for the hint's window before and after.
const bridge = window.__QUARVELIN_BRIDGE__;
const app = document.getElementById("app");
const query = new URLSearchParams(location.search);
const mode = query.get("mode") || "replace";
const after = Number(query.get("after") || 3000);

const fill = "display:block;width:100vw;height:100vh;border:0;margin:0;font-size:40px;";
app.innerHTML = `<button id="play" type="button" title="Play (Space)" style="${fill}background:#234;color:#fff">Play</button>`;

let armed = false;
app.addEventListener("mouseover", () => {
  if (armed) return;
  armed = true;
  bridge.invoke("report", { hovered: true });
  setTimeout(() => {
    if (mode === "untitle") document.getElementById("play").removeAttribute("title");
    else app.innerHTML = `<section style="${fill}background:#432;color:#fff">Another screen, no hints</section>`;
    bridge.invoke("report", { changed: mode });
  }, after);
});
bridge.invoke("report", { ready: true });
