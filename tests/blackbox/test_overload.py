"""An overloaded Melzo: more clients at once than its descriptors can relay."""
import resource
import select

from conftest import DEADLINE, wait_until

# Room for about a hundred relays once Melzo's own descriptors are set aside.
DESCRIPTOR_LIMIT = 256
CLIENTS = 150


def at_limit(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


# Beyond the relays its descriptors allow, Melzo leaves further clients in the
# listen backlog rather than accepting them only to close them unanswered, and
# lets each in as a relay ends.
def test_clients_beyond_the_descriptor_limit_wait_and_are_then_relayed(proxy, backend):
    b = backend()
    p = proxy([b.address], preexec_fn=at_limit(DESCRIPTOR_LIMIT))
    waiting = []
    try:
        for _ in range(CLIENTS):
            client = p.connect()
            client.sendall(b"ping")
            waiting.append(client)
        answered = 0

        def answer_some():
            nonlocal answered
            ready, _, _ = select.select(waiting, [], [], 0.1)
            for client in ready:
                got = client.recv(4)
                assert got == b"ping", f"client closed without its echo after {answered} answered"
                answered += 1
                waiting.remove(client)
                client.close()
            return not waiting

        wait_until(answer_some, DEADLINE * 3, what=f"every one of {CLIENTS} clients answered")
    finally:
        for client in waiting:
            client.close()
    out = p.m.out.text()
    assert "for a local reason" not in out and "Error occured accepting" not in out, out[-2000:]
