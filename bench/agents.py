"""The agent layer's three costs beside their references, in one run:

- `mint_bedrock_token_with_credentials` beside the same presign made by botocore's `SigV4QueryAuth`
  (the request, the signing, the URL and the token's encoding); aim: at least 5x faster;
- `AgentVm.install_access(token=...)` beside the same three `upload_file` calls and one `run_sync`
  of the ownership command on the VM's session; aim: within 1.2x;
- `AgentVm.prompt_sync` beside `run_sync` of the same command on the VM's session; aim: within 1.1x.

The VM is adopted from the control-plane stand-in; its endpoint proxy (tests/fakes) forwards to the
daemon's canned records (bench/exec_bench_server.py), so both roads of a pair cross the same proxy
and the same canned daemon. The canned daemon, and the control plane with its proxy, each run in a
process of their own. Prints the median microseconds per call of BENCH_ROUNDS rounds and the ratios
beside their aims; exits 1 when one misses.
"""
import base64
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]

N_MINT = int(os.environ.get("BENCH_N_MINT", "20000"))
N_VM = int(os.environ.get("BENCH_N_VM", "300"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
KEY_ID, SECRET, SESSION = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "FwoGZXIvYXdzEXAMPLE"
VM_ID = "zr-0123456789abcdef"
TOKEN = "bench-token"


def pair_median_us(ours, theirs, n):
    """The median round of each, the two timed in turns so that a drift of the machine hits both."""
    rounds = [[], []]
    for _ in range(ROUNDS):
        for i, call in enumerate((ours, theirs)):
            started = time.perf_counter()
            for _ in range(n):
                call()
            rounds[i].append((time.perf_counter() - started) / n * 1e6)
    return [statistics.median(r) for r in rounds]


def botocore_mint():
    from botocore.auth import SigV4QueryAuth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    credentials = Credentials(KEY_ID, SECRET, SESSION)

    def call():
        request = AWSRequest(method="POST", url="https://bedrock.amazonaws.com/?Action=CallWithBearerToken",
                             headers={"host": "bedrock.amazonaws.com"})
        SigV4QueryAuth(credentials, "bedrock", "us-east-1", expires=43200).add_auth(request)
        url = request.prepare().url[len("https://"):] + "&Version=1"
        return "bedrock-api-key-" + base64.b64encode(url.encode()).decode()
    return call


def mint_figures():
    import zezoruzi as z

    region = z.Region.us_east_1()
    expiry = time.time() + 86400

    def ours():
        return z.mint_bedrock_token_with_credentials(region, access_key_id=KEY_ID, secret_access_key=SECRET,
                                                     session_token=SESSION, credentials_expires_at=expiry)
    theirs = botocore_mint()
    assert ours().expose().startswith("bedrock-api-key-") and theirs().startswith("bedrock-api-key-")
    return pair_median_us(ours, theirs, N_MINT)


def stand_main(daemon_port):
    """The control plane and the VM's endpoint proxy in front of the canned daemon."""
    import logging

    logging.getLogger("aiohttp").setLevel(logging.ERROR)
    from fakes.control_plane import ControlPlaneFake
    from fakes.endpoint_proxy import EndpointProxyFake

    plane = ControlPlaneFake().start()
    proxy = EndpointProxyFake(plane, VM_ID, {9000: f"http://127.0.0.1:{daemon_port}"}).start()
    plane.add_vm(VM_ID, states=["RUNNING"], endpoint=proxy.endpoint)
    print(plane.url, plane.ca_path, proxy.endpoint, flush=True)
    sys.stdin.read()


def child(*args):
    return subprocess.Popen([sys.executable, *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def vm_figures():
    import zezoruzi as z
    from fakes.control_plane import DEFAULT_KEYS

    server = child(ROOT / "bench" / "exec_bench_server.py", 0)
    stand = None
    try:
        port = int(server.stdout.readline())
        stand = child(__file__, "stand", port)
        plane_url, ca_path, endpoint = stand.stdout.readline().split()
        key = "AKIDZZFAKE000000001"
        for name in [n for n in os.environ if n.startswith("AWS_")]:
            del os.environ[name]
        os.environ.update(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=DEFAULT_KEYS[key].secret,
                          AWS_ENDPOINT_URL_LAMBDA=plane_url, AWS_CA_BUNDLE=ca_path,
                          AWS_EC2_METADATA_DISABLED="true")
        vm = z.AgentVm.adopt(z.Region.us_east_1(), VM_ID, endpoint, TOKEN, [z.AgentSpec.claude_code()])
        session = vm.session
        token = z.mint_bedrock_token_with_credentials(z.Region.us_east_1(), access_key_id=KEY_ID,
                                                      secret_access_key=SECRET, credentials_expires_at=time.time() + 3600)
        env = b"export HOME=\"/workspace\"\n" * 8
        marker = b"{\n  \"agents\": []\n}"

        def by_hand():
            session.upload_file("/workspace/.agent-env", env, mode="0600")
            session.upload_file("/workspace/.agent-vm.json", marker, mode="0644")
            session.upload_file("/workspace/.codex/config.toml", env, mode="0600")
            session.run_sync("chown -R 1000:1000 /workspace", shell=True, user=0, timeout=60)

        command = ". /workspace/.agent-env && claude -p --allowedTools Bash,Read,Edit,Write,Grep,Glob -- 'go'"
        install = pair_median_us(lambda: vm.install_access(token=token), by_hand, N_VM)
        prompt = pair_median_us(lambda: vm.prompt_sync("claude-code", "go"),
                              lambda: session.run_sync(command, shell=True, cwd="/workspace", user=1000, group=1000,
                                                       timeout=900), N_VM)
        vm.detach()
        return install, prompt
    finally:
        for proc in (stand, server):
            if proc is not None:
                proc.stdin.close()
                proc.kill()
                proc.wait()


def main():
    mint_ours, mint_theirs = mint_figures()
    (install_ours, install_theirs), (prompt_ours, prompt_theirs) = vm_figures()
    print(f"agents: median of {ROUNDS} rounds; mints x {N_MINT}, VM calls x {N_VM} through the proxy stand-in")
    print(f"  mint_bedrock_token_with_credentials {mint_ours:9.1f} us/call")
    print(f"  botocore SigV4QueryAuth, same token {mint_theirs:9.1f} us/call")
    print(f"  speed-up                            {mint_theirs / mint_ours:9.2f}x  (aim: at least 5x)")
    print(f"  install_access                      {install_ours:9.1f} us/call")
    print(f"  3 upload_file + run_sync            {install_theirs:9.1f} us/call")
    print(f"  ratio                               {install_ours / install_theirs:9.2f}x  (aim: within 1.2x)")
    print(f"  prompt_sync                         {prompt_ours:9.1f} us/call")
    print(f"  run_sync of the same command        {prompt_theirs:9.1f} us/call")
    print(f"  ratio                               {prompt_ours / prompt_theirs:9.2f}x  (aim: within 1.1x)")
    missed = [name for name, met in (("mint", mint_theirs / mint_ours >= 5.0),
                                     ("install_access", install_ours / install_theirs <= 1.2),
                                     ("prompt_sync", prompt_ours / prompt_theirs <= 1.1)) if not met]
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1:2] == ["stand"]:
        stand_main(sys.argv[2])
    else:
        main()
