# The page: which files it is made of. Included by the top-level CMakeLists.txt.
#
# The script is one file per screen under js/, joined in this order into app.js (a screen added
# later is a new file here, placed before start.js). Functions are shared by name across the
# files, so the join refuses a name that two files declare.
set(KIVO_PAGE_SCRIPTS
  js/foundation.js   # state, helpers, notices, the command gateway, wiring and start-up
  js/defaults.js     # add defaults and the time helpers
  js/list.js         # the download list and its cards
  js/add.js          # the add dialog
  js/intake.js       # text, pastes, drops, the clipboard watch and hand-overs turned into downloads
  js/links.js        # the add dialog's page-links view
  js/player.js       # the player for finished files and site links
  js/converter.js    # the converter for finished files and local media
  js/settings.js     # the settings dialog and saving the settings
  js/versions.js     # versions, the side badge and the update banner
  js/extension.js    # the browser extension dialog
  js/setup.js        # the first-run screen
  js/search.js       # the search screen
  js/voice.js        # the voice panel of the search screen
  js/follow.js       # the following screen
  js/start.js        # last: starts the page
)

# The page table: exactly these three files are served, keyed by their path on the page's origin.
# app.js is the joined script, index.html the document with its icons drawn in place
# (draw_icons.cmake); the generated copies are the ones compiled in.
set(KIVO_PAGE_JOINED_SCRIPT ${CMAKE_BINARY_DIR}/generated/ui/app.js)
set(KIVO_PAGE_DRAWN_DOCUMENT ${CMAKE_BINARY_DIR}/generated/ui/index.html)
set(KIVO_PAGE_ASSETS
  /app.js=${KIVO_PAGE_JOINED_SCRIPT}
  /index.html=${KIVO_PAGE_DRAWN_DOCUMENT}
  /app.css=${CMAKE_CURRENT_LIST_DIR}/app.css
)
