// An EmbeddedBrowserWebView.dll without the runtime's entry point. Its one
// export keeps the linker from exporting everything else.
extern "C" __declspec(dllexport) int standin_without_entry_point() { return 0; }
