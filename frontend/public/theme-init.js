// Runs before the bundle so the first paint already has the chosen colours (the page allows no
// inline scripts). Anything but a stored "dark" is light.
(function () {
  var mode = "light";
  try {
    if (window.localStorage.getItem("kalvory_theme_mode") === "dark") mode = "dark";
  } catch (e) {
    mode = "light";
  }
  document.documentElement.setAttribute("data-klv-mode", mode);
})();
