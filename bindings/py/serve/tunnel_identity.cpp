// `TunnelIdentity`: what a launcher keeps to verify its VM. The host seed is a secret, so the
// repr shows only the VM's public key.
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/serve/serve.hpp"

namespace zz::py {
namespace {

// Hands both base64 strings to decode_identity_keys and returns its Result, so a bad key comes
// back as that call's error.
Result<TunnelIdentity> make_tunnel_identity(std::string host_seed, std::string vm_public_key) {
  return decode_identity_keys(host_seed, vm_public_key);
}

std::string tunnel_identity_repr(const TunnelIdentity& id) {
  // Only the public key is encoded into the text; the seed is replaced by a fixed placeholder.
  return "TunnelIdentity(vm_public_key=" + encode_vm_public_key(id) + ", host_seed=<redacted>)";
}

ZZ_DEFINITION void define(ClassDef<TunnelIdentity>& c) {
  c.doc("TunnelIdentity(host_seed, vm_public_key)\n--\n\n"
        "What a launcher keeps to verify its VM: the host's secret seed and the VM's public key,\n"
        "both base64.\n"
        "\n"
        "It comes from `Sandbox.tunnel_identity` after a `run(identity=True)`, from a\n"
        "`NameRecord`, or is built from the two values `kestrun run --identity` prints. It holds\n"
        "a secret: `host_seed` stays out of `repr`; store it only where the agent token goes.");
  // Registered as the Python constructor, taking host_seed then vm_public_key.
  c.constructor<&make_tunnel_identity>();
  c.getter<&encode_host_seed>("host_seed", "The host's secret half, base64. Store only privately; never in repr.");
  c.getter<&encode_vm_public_key>("vm_public_key", "The VM's public key, base64: the pin. Safe to print and compare.");
  c.equality();
  c.repr<&tunnel_identity_repr>();
}

}  // namespace

PyTypeObject* PyClass<TunnelIdentity>::make_type() { return class_type<TunnelIdentity>(define); }

// Adds each of the six serve classes to the module, in the alphabetical order of their Python
// names.
ZZ_DEFINITION void register_serve(Registrar& r) {
  r.add_class<serve::ConnectionEnd>();
  r.add_class<PortForwardObject>();
  r.add_class<serve::PortForwardReport>();
  r.add_class<TunnelObject>();
  r.add_class<TunnelIdentity>();
  r.add_class<serve::TunnelReport>();
}

}  // namespace zz::py
