// The phone page: the session id is the last segment of the page's own address; the chosen photo goes
// to /mobile/upload/<id> as the multipart field "file", and the computer's page fetches it from there.
(function () {
  "use strict";
  const form = document.getElementById("phone-form");
  const input = document.getElementById("file");
  const preview = document.getElementById("preview");
  const result = document.getElementById("result");
  const submit = document.getElementById("submit");
  const sessionId = location.pathname.split("/").pop();

  function show(text, ok) {
    result.textContent = text;
    result.className = "message " + (ok ? "ok" : "bad");
  }

  input.addEventListener("change", () => {
    const file = input.files[0];
    if (preview.src) URL.revokeObjectURL(preview.src);
    if (!file) {
      preview.classList.add("hidden");
      return;
    }
    preview.src = URL.createObjectURL(file);
    preview.classList.remove("hidden");
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    show("Sending...", true);
    try {
      // The id as it stands in the address: the server compares the raw text.
      const answer = await fetch("/mobile/upload/" + sessionId, { method: "POST", body: new FormData(form) });
      const body = await answer.json();
      if (!body.success) throw new Error(body.error || ("HTTP " + answer.status));
      show("Photo sent. It is waiting on your computer's upload page.", true);
      form.reset();
      preview.classList.add("hidden");
    } catch (error) {
      show("Sending failed: " + error.message, false);
    } finally {
      submit.disabled = false;
    }
  });
})();
