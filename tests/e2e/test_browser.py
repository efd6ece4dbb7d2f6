"""A real browser calls the service from another origin: Debian's Chromium, headless, through
chromedriver, loads examples/index.html from a second loopback server and runs set, get and
del with fetch and an Authorization header (each preceded by a preflight)."""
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
        cls.service = Service().__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)
        handler = functools.partial(QuietHandler, directory=os.path.join(REPO, "examples"))
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.pages.server_close)
        cls.addClassCleanup(cls.pages.shutdown)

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

    def click(self, button):
        """Clicks a button of the page and returns the answer it shows, decoded."""
        self.driver.find_element(By.ID, button).click()
        answer = WebDriverWait(self.driver, 30).until(
            lambda d: d.find_element(By.ID, "answer").text)
        self.assertFalse(answer.startswith("error:"), answer)
        return json.loads(answer)

    def fill(self, field, text):
        element = self.driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(text)

    def test_set_get_del_from_another_origin(self):
        page_port = self.pages.server_address[1]
        self.assertNotEqual(page_port, self.service.port)
        self.driver.get(f"http://127.0.0.1:{page_port}/index.html"
                        f"?service=http://127.0.0.1:{self.service.port}"
                        f"&token={tokens.signed(uid='browser-user')}")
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


if __name__ == "__main__":
    unittest.main()
