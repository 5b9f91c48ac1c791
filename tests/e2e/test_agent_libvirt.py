"""The agent without a reachable libvirtd: every request ends before a byte of
it is read, without a reply, with result 1813."""

import unittest

from zo_harness import SandboxTestCase, send_request, result_line_text

CONNECT_TO_HOST_FAILED = 1813


class LibvirtUnreachableTest(SandboxTestCase):
    hide_libvirt = True  # tmpfs over /run/libvirt: no daemon socket to connect to
    needs_libvirt = False

    def test_requests_get_no_reply(self):
        self.sandbox.start_agent()
        for task_id, code in enumerate((25, 14, 3), start=1):
            with self.subTest(ctl_code=code):
                with send_request(self.sandbox, {"ctl_code": code, "task_id": task_id}) as conn:
                    self.assertTrue(conn.closed_without_data())
                self.sandbox.wait_for_log(r"\] request: ", count=task_id)
        # The request was never read: control code and task id stay 0.
        self.assertEqual(self.sandbox.result_lines(),
                         [("0", result_line_text(0, CONNECT_TO_HOST_FAILED))] * 3)
        self.sandbox.wait_for_log(r"virConnectOpen connect host failed,err: .+$", count=3)


if __name__ == "__main__":
    unittest.main()
