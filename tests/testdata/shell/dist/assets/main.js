// Stand-in page until the real front end is built into the executable.
const app = document.getElementById("app");
app.innerHTML = `
  <div class="card">
    <img src="/branding/logo.png" alt="" width="96" height="96" />
    <h1>Quarvelin Launcher</h1>
    <p>The launcher window is running.</p>
  </div>`;
document.title = "Quarvelin Launcher";
