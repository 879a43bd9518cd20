#!/usr/bin/python3
"""The peer of the worker timing: google-auth's AuthorizedSession (on requests) doing the same
GETs in one process. The first GET fetches the token and opens the connection and is not timed;
then <count> GETs are timed, spread over [threads] threads (default 1) that share the session.
Prints "<wall s> <cpu s>" of the timed part.
  google_auth_session.py <key-file> <ca-file> <event-url> <count> [threads]"""
import sys
import threading
import time

from google.auth.transport.requests import AuthorizedSession
from google.oauth2 import service_account

CALENDAR_SCOPE = "https://www.googleapis.com/auth/calendar"


def fetch(session, url):
    answer = session.get(url)
    expected = '"id":"%s"' % url.split("?")[0].rsplit("/", 1)[1]
    if answer.status_code != 200 or expected not in answer.text:
        sys.exit("the GET did not fetch the event: %d %s" % (answer.status_code, answer.text))


def main():
    key_file, ca_file, url, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    threads = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    credentials = service_account.Credentials.from_service_account_file(
        key_file, scopes=[CALENDAR_SCOPE])
    session = AuthorizedSession(credentials)
    if threads > 1:
        # requests keeps 10 connections per host unless told otherwise.
        from requests.adapters import HTTPAdapter
        session.mount("https://", HTTPAdapter(pool_connections=threads, pool_maxsize=threads))
    session.verify = ca_file
    fetch(session, url)
    shares = [count // threads + (1 if i < count % threads else 0) for i in range(threads)]
    failed = []

    def work(n):
        try:
            for _ in range(n):
                fetch(session, url)
        except BaseException as error:  # a thread's exit must fail the run
            failed.append(error)

    wall, cpu = time.perf_counter(), time.process_time()
    if threads == 1:
        work(count)
    else:
        running = [threading.Thread(target=work, args=(n,)) for n in shares]
        for t in running:
            t.start()
        for t in running:
            t.join()
    if failed:
        sys.exit("a GET failed: %s" % failed[0])
    print("%.6f %.6f" % (time.perf_counter() - wall, time.process_time() - cpu))


if __name__ == "__main__":
    main()
