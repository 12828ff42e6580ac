// Last of the page's files: every screen is defined, so the page starts once its document is
// parsed. The script sits in the document's head (in the window it is written into the document,
// where `defer` does not apply).
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init, { once: true });
else init();
