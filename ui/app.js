// Stand-in script until the real page arrives: shows that the native side answers.
"use strict";
(async () => {
  const status = document.getElementById("status");
  try {
    const state = await window.kivo.invoke("get_state", {});
    status.textContent = "Version " + state.version + " is running.";
    document.documentElement.dataset.ready = "true";
  } catch (error) {
    status.textContent = "The program did not answer: " + String(error);
  }
})();
