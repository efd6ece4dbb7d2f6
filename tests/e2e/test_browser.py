"""A real browser calls the service from another origin: Debian's Chromium, headless, through
chromedriver, loads examples/index.html from a second loopback server and runs set, get and
del with fetch and an Authorization header (each preceded by a preflight). With an origin list,
the page's origin works and the same page from an unlisted origin is blocked."""
import functools
import http.server
import json
import os
import shutil
import tempfile
import threading
import unittest

import tokens
from service import Service, require_mysql

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@require_mysql
@unittest.skipIf(webdriver is None or not os.path.exists(CHROMIUM)
                 or not os.path.exists(CHROMEDRIVER),
                 "chromium, chromium-driver or python3-selenium not installed")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        handler = functools.partial(QuietHandler, directory=os.path.join(REPO, "examples"))
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.pages.server_close)
        cls.addClassCleanup(cls.pages.shutdown)
        cls.page_port = cls.pages.server_address[1]
        cls.service = Service().__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)
        # The pages' server answers on 127.0.0.1 and on localhost: two origins, one listed.
        cls.listed = Service(extra_config=f'[cors]\nallow_origins = '
                                          f'["https://app.example", '
                                          f'"HTTP://127.0.0.1:{cls.page_port}"]\n').__enter__()
        cls.addClassCleanup(cls.listed.__exit__, None, None, None)

        profile = tempfile.mkdtemp(prefix="kvstore-chromium-")
        cls.addClassCleanup(shutil.rmtree, profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        cls.driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER),
                                      options=options)
        cls.addClassCleanup(cls.driver.quit)

    def open_page(self, page_host, service, uid):
        self.driver.get(f"http://{page_host}:{self.page_port}/index.html"
                        f"?service=http://127.0.0.1:{service.port}"
                        f"&token={tokens.signed(uid=uid, platformId=uid)}")

    def answer_to(self, button):
        """Clicks a button of the page and returns the answer it shows."""
        self.driver.find_element(By.ID, button).click()
        return WebDriverWait(self.driver, 30).until(
            lambda d: d.find_element(By.ID, "answer").text)

    def click(self, button):
        """Clicks a button of the page and returns the answer it shows, decoded."""
        answer = self.answer_to(button)
        self.assertFalse(answer.startswith("error:"), answer)
        return json.loads(answer)

    def fill(self, field, text):
        element = self.driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(text)

    def test_set_get_del_from_another_origin(self):
        self.assertNotEqual(self.page_port, self.service.port)
        self.open_page("127.0.0.1", self.service, "browser-user")
        self.fill("key", "from-the-browser")
        self.fill("value", "grüße <b>")
        self.assertEqual(self.click("set"), {"success": True, "value": "grüße <b>"})
        self.assertEqual(self.click("get"), {"success": True, "value": "grüße <b>"})
        self.assertEqual(self.click("del"), {"success": True, "value": ""})
        self.assertEqual(self.click("get"), {"success": True, "value": ""})

        # The preflights reached the service and were answered by the cross-origin member.
        log = self.service.wait_for_stdout('OPTIONS  "/api/v1/storage/set"')
        self.assertIn('| 204 |', log)
        self.assertIn('OPTIONS  "/api/v1/storage/set"', log)

    def test_a_listed_origin_works_and_another_is_blocked(self):
        self.open_page("127.0.0.1", self.listed, "listed-user")
        self.fill("key", "k")
        self.fill("value", "from a listed origin")
        self.assertEqual(self.click("set"), {"success": True, "value": "from a listed origin"})
        self.assertEqual(self.click("get"), {"success": True, "value": "from a listed origin"})

        # The same page from http://localhost:<port>: its preflight is refused, so the browser
        # never sends the set, and the page learns nothing of the answer to its get either.
        self.open_page("localhost", self.listed, "listed-user")
        self.fill("key", "k")
        self.fill("value", "from an unlisted origin")
        self.assertTrue(self.answer_to("set").startswith("error:"))
        self.assertTrue(self.answer_to("get").startswith("error:"))
        log = self.listed.wait_for_stdout("| 403 |")
        self.assertRegex(log, r'\| 403 \|.*OPTIONS  "/api/v1/storage/set"')
        self.assertEqual(self.listed.sql("SELECT COUNT(*) FROM kv_storage"), [["1"]])


if __name__ == "__main__":
    unittest.main()
