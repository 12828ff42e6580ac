// Last of the page's files: every screen is defined, so the page starts.
init();
