// The document browser: /api/documents with the filters and pages, details from /api/document/{id},
// preview and download links per document.
(function () {
  "use strict";
  const filters = document.getElementById("filters");
  const body = document.querySelector("#documents tbody");
  const message = document.getElementById("list-message");
  const pageInfo = document.getElementById("page-info");
  const previous = document.getElementById("previous");
  const next = document.getElementById("next");
  const details = document.getElementById("details");
  const detailsList = document.getElementById("details-list");
  const detailsMessage = document.getElementById("details-message");
  const detailsLinks = document.getElementById("details-links");
  let page = 1;

  const LABELS = {
    id: "ID", name: "Name", control_number: "Control number", category: "Category", date: "Date",
    file_path: "File", summary: "Summary", document_type: "Type", created_at: "Created", tags: "Tags",
    total_amount: "Total amount", vendor: "Vendor"
  };

  function showMessage(element, text, ok) {
    element.textContent = text;
    element.className = "message " + (ok ? "ok" : "bad") + (text ? "" : " hidden");
  }

  function link(href, text) {
    const a = document.createElement("a");
    a.href = href;
    a.textContent = text;
    a.className = "button";
    return a;
  }

  function tagList(text) {
    const cell = document.createElement("td");
    cell.className = "tags";
    for (const tag of String(text || "").split(",")) {
      const trimmed = tag.trim();
      if (!trimmed) continue;
      const span = document.createElement("span");
      span.className = "tag";
      span.textContent = trimmed;
      cell.appendChild(span);
    }
    return cell;
  }

  // The style sheet says how many lines of chips a tag cell may take (--tag-lines, set on narrow
  // screens only); the chips that would go beyond are hidden behind a "+N" chip that shows them all.
  // Only the layout knows where a line breaks, so this runs again whenever the list's width changes.
  function limitTags(cell) {
    const chips = [...cell.querySelectorAll(".tag:not(.more)")];
    cell.querySelector(".tag.more")?.remove();
    for (const chip of chips) chip.hidden = false;
    const lines = parseInt(getComputedStyle(cell).getPropertyValue("--tag-lines"), 10);
    if (!(lines > 0) || !chips.length || cell.dataset.expanded === "true") return;

    const more = document.createElement("button");
    more.type = "button";
    more.className = "tag more";
    more.textContent = "+" + chips.length;  // an empty chip would measure no line at all
    cell.appendChild(more);
    // One line's height as the "+N" chip takes it; a chip that wraps inside itself counts for two.
    // Measured from the cell's own top: hiding chips moves the page under scroll anchoring, so two
    // viewport positions taken around a change do not compare.
    const pitch = more.getBoundingClientRect().height + parseFloat(getComputedStyle(more).marginBottom);
    const below = (element) => element.getBoundingClientRect().bottom - cell.getBoundingClientRect().top;
    const limit = chips[0].getBoundingClientRect().top - cell.getBoundingClientRect().top + lines * pitch + 1;
    const fits = (element) => below(element) <= limit;
    let shown = chips.findIndex((chip) => !fits(chip));
    if (shown < 0) {
      more.remove();
      return;
    }
    for (const chip of chips.slice(shown)) chip.hidden = true;
    for (;;) {
      const rest = chips.length - shown;
      more.textContent = "+" + rest;
      more.setAttribute("aria-label", "Show " + rest + " more tags");
      more.title = chips.slice(shown).map((chip) => chip.textContent).join(", ");
      if (fits(more) || shown === 0) break;
      chips[--shown].hidden = true;
    }
    more.addEventListener("click", () => {
      cell.dataset.expanded = "true";
      limitTags(cell);
    });
  }

  function limitAllTags() {
    for (const cell of body.querySelectorAll("td.tags")) limitTags(cell);
  }

  function query() {
    const params = new URLSearchParams();
    for (const element of filters.elements) {
      if (!element.name) continue;
      if (element.type === "checkbox") {
        if (element.checked) params.set(element.name, element.value);
      } else if (element.value.trim() !== "") {
        params.set(element.name, element.value.trim());
      }
    }
    params.set("page", String(page));
    return params.toString();
  }

  async function loadCategories() {
    try {
      const answer = await fetch("/api/categories");
      const result = await answer.json();
      if (!result.success) return;
      const select = document.getElementById("category");
      for (const entry of result.data) select.appendChild(new Option(entry.name, entry.name));
    } catch (error) {
      // The list still works without the category choice.
    }
  }

  async function loadDocuments() {
    try {
      const answer = await fetch("/api/documents?" + query());
      const result = await answer.json();
      if (!result.success) throw new Error(result.error || ("HTTP " + answer.status));
      body.textContent = "";
      for (const doc of result.data) {
        const row = document.createElement("tr");
        row.dataset.id = doc.id;
        for (const key of ["name", "control_number", "category", "date"]) {
          const cell = document.createElement("td");
          cell.className = key;
          cell.textContent = doc[key] == null ? "" : doc[key];
          row.appendChild(cell);
        }
        row.appendChild(tagList(doc.tags));
        const actions = document.createElement("td");
        actions.className = "actions";
        const more = document.createElement("button");
        more.type = "button";
        more.className = "secondary details-button";
        more.textContent = "Details";
        more.addEventListener("click", () => showDetails(doc.id));
        actions.append(more, link("/document/" + doc.id + "/preview", "Preview"),
                       link("/download/" + doc.id, "Download"));
        actions.lastChild.setAttribute("download", "");
        actions.children[1].target = "_blank";
        row.appendChild(actions);
        body.appendChild(row);
      }
      limitAllTags();
      const p = result.pagination;
      pageInfo.textContent = p.totalItems === 0 ? "No documents found"
        : "Page " + p.currentPage + " of " + p.totalPages + " (" + p.totalItems + (p.totalItems === 1 ? " document)" : " documents)");
      previous.disabled = !p.hasPreviousPage;
      next.disabled = !p.hasNextPage;
      showMessage(message, "", true);
    } catch (error) {
      showMessage(message, "Documents could not be loaded: " + error.message, false);
    }
  }

  async function showDetails(id) {
    details.classList.remove("hidden");
    detailsList.textContent = "";
    detailsLinks.textContent = "";
    showMessage(detailsMessage, "", true);
    try {
      const answer = await fetch("/api/document/" + id);
      const result = await answer.json();
      if (!result.success) {
        showMessage(detailsMessage, result.error || ("HTTP " + answer.status), false);
        return;
      }
      const doc = result.data;
      document.getElementById("details-title").textContent = doc.name || "Details";
      for (const [key, value] of Object.entries(doc)) {
        const term = document.createElement("dt");
        term.textContent = LABELS[key] || key;
        const text = document.createElement("dd");
        text.dataset.key = key;
        text.textContent = value == null ? "" : value;
        detailsList.append(term, text);
      }
      const preview = link("/document/" + doc.id + "/preview", "Preview");
      preview.target = "_blank";
      const download = link("/download/" + doc.id, "Download");
      download.setAttribute("download", "");
      detailsLinks.append(preview, " ", download);
      details.scrollIntoView({ behavior: "smooth" });
    } catch (error) {
      showMessage(detailsMessage, "Details could not be loaded: " + error.message, false);
    }
  }

  filters.addEventListener("submit", (event) => {
    event.preventDefault();
    page = 1;
    loadDocuments();
  });
  document.getElementById("clear").addEventListener("click", () => {
    filters.reset();
    page = 1;
    loadDocuments();
  });
  previous.addEventListener("click", () => { if (page > 1) { page -= 1; loadDocuments(); } });
  next.addEventListener("click", () => { page += 1; loadDocuments(); });

  let listWidth = 0;
  new ResizeObserver(() => {
    // Hiding chips changes the list's height only, so this never feeds itself.
    const width = body.getBoundingClientRect().width;
    if (width === listWidth) return;
    listWidth = width;
    limitAllTags();
  }).observe(body);
  document.fonts.ready.then(limitAllTags);

  loadCategories();
  loadDocuments();
})();
