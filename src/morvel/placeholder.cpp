// Placeholder so the module builds before its code lands.
namespace quillon {}
