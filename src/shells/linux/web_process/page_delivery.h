#pragma once
// What the desktop shell and its module in the web view's web process (page_delivery.cpp) say to
// each other, as WebKit user messages.

namespace kivo::platform::desktop {

// The module's file, and the folder the shell points the web view's processes at: beside the
// program in the build tree, <prefix>/lib/kivo-video-dizadidoru/web-process once installed.
inline constexpr char kDeliveryModuleFile[] = "libkivo-page-delivery.so";
inline constexpr char kWebProcessFolder[] = "web-process";

// Module to shell, when the page's web process starts: messages may go through it from now on.
inline constexpr char kDeliveryReadyMessage[] = "kivo-delivery-ready";
// Shell to module: one message for the page (a reply or an event, JSON text), as a string or, when
// long, as its length in bytes (uint64) with a sealed memory file holding it (sealed_text_file).
inline constexpr char kDeliverMessage[] = "kivo-deliver";

}  // namespace kivo::platform::desktop
