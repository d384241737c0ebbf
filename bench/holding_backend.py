"""The backend of the relay figures: echoes what it reads and keeps every
connection until the client closes it.

Usage: holding_backend.py PORT [HOST]   (HOST 127.0.0.1 unless given)
"""

import asyncio
import sys

from lab import raise_open_files


async def echo_back(reader, writer):
    try:
        while data := await reader.read(4096):
            writer.write(data)
    except ConnectionError:
        pass
    writer.close()


async def serve(port, host):
    server = await asyncio.start_server(echo_back, host, port, backlog=4096)
    await server.serve_forever()


if __name__ == "__main__":
    raise_open_files()
    asyncio.run(serve(int(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"))
