// Entry points of the screens that are not part of the page yet. The foundation, the list and the
// add dialog call them by name; each stand-in keeps the page working without its screen: the user
// is told "Not available yet." where they asked for the screen, and nothing happens where the page
// would only have looked for work.
//
// Adding a screen: write ui/js/<screen>.js with its functions, list it in ui/page.cmake (before
// start.js) and delete its stand-ins here; the build stops on a function that is declared twice.

function notYet() {
  toast("Not available yet.", { err: true });
}

