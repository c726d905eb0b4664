// Anchor for the platform interface library; the interfaces themselves are headers.
namespace vorlan::platform {}
