// Keeps the script library a valid archive while it has no other sources.
namespace ost::script {
void library_anchor() {}
}  // namespace ost::script
